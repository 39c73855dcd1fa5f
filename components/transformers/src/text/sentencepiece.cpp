/*
 * SentencePiece model loaded from its protobuf bytes. from_bytes reads pieces, trainer settings
 * and normalizer settings, then builds the lookup tables. Impl::encode runs normalize, which
 * applies the precompiled character map and the whitespace rules, then segments with either a
 * unigram lattice or BPE merges, joins runs of unknown pieces and applies byte fallback. decode
 * reverses the whitespace marker and joins byte pieces into UTF-8. All public methods forward to
 * the shared Impl.
 */
#include "transformers/sentencepiece.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <queue>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "util/file_util.hpp"
#include "text/proto_reader.hpp"

namespace transformers {
namespace {

constexpr std::string_view kSpace = "\xE2\x96\x81";  // "▁"
constexpr float kUnkPenalty = 10.0f;

// Length of the UTF-8 character at the start of s; 0 when it is malformed.
std::size_t utf8_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  std::size_t n;
  uint32_t min;
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  uint32_t cp = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, surrogates and code points past U+10FFFF. For example, C3 A9 gives
  // 0xE9 and length 2, while C0 80 gives 0, which is below 0x80, so it is rejected.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// One character, never more than what is left; malformed bytes count alone.
std::size_t char_len(std::string_view s) {
  std::size_t n = utf8_len(s);
  // Lets a scan move forward by at least one byte even through malformed input.
  return n == 0 ? 1 : n;
}

// The double-array trie of a precompiled character map.
class DoubleArray {
 public:
  DoubleArray() = default;
  // One 32-bit unit per four bytes, copied in host byte order; trailing bytes that do not fill a
  // unit are ignored.
  explicit DoubleArray(std::string_view blob) {
    units_.resize(blob.size() / 4);
    if (!units_.empty()) std::memcpy(units_.data(), blob.data(), units_.size() * 4);
  }
  bool empty() const { return units_.empty(); }

  // Longest key that is a prefix of s: (length, value), length 0 if none.
  std::pair<std::size_t, uint32_t> longest_prefix(std::string_view s) const {
    // Follows the trie byte by byte and records each leaf passed; the last one recorded is the
    // longest match.
    std::pair<std::size_t, uint32_t> best{0, 0};
    if (units_.empty()) return best;
    std::size_t node = 0;
    uint32_t unit = units_[0];
    node ^= offset(unit);
    for (std::size_t i = 0; i < s.size(); ++i) {
      node ^= static_cast<unsigned char>(s[i]);
      // A child index past the array means no further key matches.
      if (node >= units_.size()) break;
      unit = units_[node];
      if (label(unit) != static_cast<unsigned char>(s[i])) break;
      node ^= offset(unit);
      if (has_leaf(unit)) {
        if (node >= units_.size()) break;
        best = {i + 1, value(units_[node])};
      }
    }
    return best;
  }

 private:
  static bool has_leaf(uint32_t u) { return ((u >> 8) & 1) == 1; }
  static uint32_t value(uint32_t u) { return u & ((1u << 31) - 1); }
  static uint32_t label(uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // Decodes the fields packed in each trie unit.
  static uint32_t offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  std::vector<uint32_t> units_;
};

// Matches the longest user-defined symbol at the start of a text.
class PrefixMatcher {
 public:
  void add(std::string_view s) {
    if (s.empty()) return;
    set_.emplace(s);
    max_len_ = std::max(max_len_, s.size());
  }
  // Tries lengths from the longest registered symbol down to one, so the longest match wins.
  std::size_t match(std::string_view s) const {
    if (set_.empty()) return 0;
    for (std::size_t n = std::min(max_len_, s.size()); n > 0; --n) {
      if (set_.count(std::string(s.substr(0, n)))) return n;
    }
    return 0;
  }

 private:
  std::unordered_set<std::string> set_;
  std::size_t max_len_ = 0;
};

using PieceType = SentencePiece::PieceType;

}  // namespace

struct SentencePiece::Impl {
  // Never changed after from_bytes. The string_view keys of vocab, all and prefixes point into
  // these pieces' texts.
  std::vector<Piece> pieces;
  // Pieces a segmentation may produce (normal, user-defined, unused).
  std::unordered_map<std::string_view, int> vocab;
  // Every piece by its text, for piece_to_id.
  std::unordered_map<std::string_view, int> all;
  // Every byte prefix of a matchable piece: the piece's id, or -1 when the
  // prefix is no piece itself. Lets the lattice stop at the first dead end.
  std::unordered_map<std::string_view, int> prefixes;
  // Longest matchable piece in bytes; it bounds the lattice search.
  std::size_t max_piece_len = 0;
  ModelType type = ModelType::Unigram;
  bool byte_fallback = false;
  bool add_dummy_prefix = true;
  bool remove_extra_whitespaces = true;
  bool escape_whitespaces = true;
  bool treat_whitespace_as_suffix = false;
  // Surface text that decode writes for an unknown piece. Trainer field 44 replaces it.
  std::string unk_surface = " \xE2\x81\x87 ";
  int unk_id = 0, bos_id = 1, eos_id = 2, pad_id = -1;
  // Range of normal pieces' scores: the unknown score is derived from min_score, and user-defined
  // scores from max_score.
  float min_score = 0, max_score = 0;
  // Id of the byte piece for each byte value, or -1 when the model has none.
  int byte_ids[256];
  DoubleArray charsmap;
  // Replacement strings of the character map, each ending in a NUL. A trie value is an offset into
  // this pool.
  std::string normalized_pool;
  PrefixMatcher user_defined;

  bool is_unk(int id) const { return id == unk_id; }
  PieceType type_of(int id) const { return pieces[static_cast<std::size_t>(id)].type; }

  // Returns the normalized text of the next input unit and how many input bytes it uses up.
  // User-defined symbols pass through unchanged. Text with no map entry passes through one
  // character at a time, and a malformed byte becomes U+FFFD.
  std::pair<std::string_view, std::size_t> normalize_prefix(std::string_view in) const {
    if (std::size_t n = user_defined.match(in)) return {in.substr(0, n), n};
    auto [len, value] = charsmap.longest_prefix(in);
    if (len == 0) {
      std::size_t n = utf8_len(in);
      if (n == 0) return {"\xEF\xBF\xBD", 1};
      return {in.substr(0, n), n};
    }
    // An offset outside the pool leaves the matched bytes unchanged.
    if (value >= normalized_pool.size()) return {in.substr(0, len), len};
    return {std::string_view(normalized_pool.c_str() + value), len};
  }

  // With the defaults, "  a  b " becomes "▁a▁b": leading white space is skipped, a dummy prefix is
  // added, the run between a and b shrinks to one marker, and the trailing marker is removed.
  std::string normalize(std::string_view input) const {
    std::string out;
    if (remove_extra_whitespaces) {
      while (!input.empty()) {
        auto p = normalize_prefix(input);
        // Only a unit whose normalized form is exactly one space counts as leading white space.
        if (p.first != " ") break;
        input.remove_prefix(p.second);
      }
    }
    // Empty or all-white-space input gives an empty result, with no dummy prefix.
    if (input.empty()) return out;
    out.reserve(input.size() * 3);
    auto add_ws = [&] { out.append(escape_whitespaces ? kSpace : std::string_view(" ")); };
    if (!treat_whitespace_as_suffix && add_dummy_prefix) add_ws();
    // Starting as true means a first chunk that begins with spaces loses them when collapsing is
    // on.
    bool prev_space = remove_extra_whitespaces;
    while (!input.empty()) {
      auto p = normalize_prefix(input);
      std::string_view sp = p.first;
      while (prev_space && !sp.empty() && sp.front() == ' ') sp.remove_prefix(1);
      if (!sp.empty()) {
        for (char c : sp) {
          if (escape_whitespaces && c == ' ') out.append(kSpace);
          else out.push_back(c);
        }
        prev_space = sp.back() == ' ';
      }
      input.remove_prefix(p.second);
      // Without collapsing, no space is ever dropped.
      if (!remove_extra_whitespaces) prev_space = false;
    }
    if (remove_extra_whitespaces) {
      std::string_view space = escape_whitespaces ? kSpace : std::string_view(" ");
      while (out.size() >= space.size() && std::string_view(out).substr(out.size() - space.size()) == space) {
        out.resize(out.size() - space.size());
      }
    }
    if (treat_whitespace_as_suffix && add_dummy_prefix) add_ws();
    return out;
  }

  // Finds only pieces a segmentation may produce; control, byte and unknown pieces are absent.
  int lookup(std::string_view piece) const {
    auto it = vocab.find(piece);
    return it == vocab.end() ? -1 : it->second;
  }

  // Best segmentation by the sum of piece scores.
  std::vector<std::pair<std::string_view, int>> encode_unigram(std::string_view s) const {
    // Viterbi lattice over byte offsets: best[i] holds the best-scoring segmentation of s[0, i)
    // and the piece that ends it. starts_at == -1 marks an offset not reached yet.
    struct Node {
      int id = -1;
      float score = 0;
      long starts_at = -1;
    };
    const std::size_t size = s.size();
    // An unknown character costs 10 less than the worst normal piece. For example, a min_score of
    // -12 gives -22.
    const float unk_score = min_score - kUnkPenalty;
    std::vector<Node> best(size + 1);
    std::size_t start = 0;
    // Pieces start only at character boundaries, because start advances one character at a time.
    while (start < size) {
      const float till_here = best[start].score;
      bool has_single = false;
      const std::size_t mblen = std::min(char_len(s.substr(start)), size - start);
      std::size_t limit = std::min(size - start, max_piece_len);
      for (std::size_t len = 1; len <= limit; ++len) {
        auto pit = prefixes.find(s.substr(start, len));
        // No piece begins with this prefix, so no longer one can either.
        if (pit == prefixes.end()) break;
        int id = pit->second;
        if (id < 0) continue;
        if (type_of(id) == PieceType::Unused) continue;
        Node& target = best[start + len];
        // A user-defined piece scores its byte length times max_score, minus 0.1, which ranks it
        // above the normal pieces it covers.
        float score = type_of(id) == PieceType::UserDefined ? static_cast<float>(len) * max_score - 0.1f
                                                            : pieces[static_cast<std::size_t>(id)].score;
        float candidate = score + till_here;
        // Strict comparison: on equal scores the piece found first, the shortest, stays.
        if (target.starts_at == -1 || candidate > target.score) {
          target = {id, candidate, static_cast<long>(start)};
        }
        if (len == mblen) has_single = true;
      }
      // Each character with no single-character piece gets an unknown edge. This keeps the next
      // boundary reachable, so the backtrack below always finds a start.
      if (!has_single) {
        Node& target = best[start + mblen];
        float candidate = unk_score + till_here;
        if (target.starts_at == -1 || candidate > target.score) {
          target = {unk_id, candidate, static_cast<long>(start)};
        }
      }
      start += mblen;
    }
    std::vector<std::pair<std::string_view, int>> out;
    std::size_t end = size;
    while (end > 0) {
      const Node& node = best[end];
      std::size_t from = static_cast<std::size_t>(node.starts_at);
      out.emplace_back(s.substr(from, end - from), node.id);
      end = from;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Merges adjacent symbols, best-scoring merge first, leftmost on ties.
  std::vector<std::pair<std::string_view, int>> encode_bpe(std::string_view s) const {
    // Symbols are adjacent views into s, so a merge widens the left view over the right one. A
    // user-defined match becomes one frozen symbol that never merges.
    struct Symbol {
      long prev, next;
      bool frozen;
      std::string_view piece;
    };
    struct Pair {
      long left, right;
      float score;
      std::size_t size;
    };
    // The highest score pops first; on equal scores the leftmost pair pops first.
    auto worse = [](const Pair& a, const Pair& b) {
      return a.score < b.score || (a.score == b.score && a.left > b.left);
    };
    std::priority_queue<Pair, std::vector<Pair>, decltype(worse)> agenda(worse);
    std::vector<Symbol> symbols;
    std::unordered_map<std::string_view, std::pair<std::string_view, std::string_view>> rev_merge;

    auto maybe_add = [&](long left, long right) {
      if (left < 0 || right < 0 || symbols[left].frozen || symbols[right].frozen) return;
      std::string_view piece(symbols[left].piece.data(), symbols[left].piece.size() + symbols[right].piece.size());
      int id = lookup(piece);
      if (id < 0) return;
      agenda.push(Pair{left, right, pieces[static_cast<std::size_t>(id)].score, piece.size()});
      // A merge that yields an unused piece is kept, but its two halves are recorded so that
      // resegment can split it again.
      if (type_of(id) == PieceType::Unused) rev_merge[piece] = {symbols[left].piece, symbols[right].piece};
    };

    std::string_view rest = s;
    long index = 0;
    while (!rest.empty()) {
      std::size_t n = user_defined.match(rest);
      bool frozen = n > 0;
      if (!frozen) n = std::min(char_len(rest), rest.size());
      symbols.push_back(Symbol{index - 1, rest.size() == n ? -1 : index + 1, frozen, rest.substr(0, n)});
      rest.remove_prefix(n);
      ++index;
    }
    for (std::size_t i = 1; i < symbols.size(); ++i) maybe_add(static_cast<long>(i) - 1, static_cast<long>(i));
    while (!agenda.empty()) {
      Pair top = agenda.top();
      agenda.pop();
      Symbol& l = symbols[top.left];
      Symbol& r = symbols[top.right];
      // The pair is stale when a side was emptied or has since grown; the size check catches both
      // cases.
      if (l.piece.empty() || r.piece.empty() || l.piece.size() + r.piece.size() != top.size) continue;
      l.piece = std::string_view(l.piece.data(), l.piece.size() + r.piece.size());
      l.next = r.next;
      if (r.next >= 0) symbols[r.next].prev = top.left;
      r.piece = {};
      maybe_add(l.prev, top.left);
      maybe_add(top.left, l.next);
    }
    std::vector<std::pair<std::string_view, int>> out;
    // Each final symbol is emitted as its id. An unused piece is split into the halves that formed
    // it, recursively. A symbol not in vocab, such as a lone character, becomes the unknown id.
    auto resegment = [&](auto&& self, std::string_view w) -> void {
      int id = lookup(w);
      if (id < 0) {
        out.emplace_back(w, unk_id);
        return;
      }
      if (type_of(id) != PieceType::Unused) {
        out.emplace_back(w, id);
        return;
      }
      auto it = rev_merge.find(w);
      if (it == rev_merge.end()) {
        out.emplace_back(w, id);
        return;
      }
      self(self, it->second.first);
      self(self, it->second.second);
    };
    for (long i = symbols.empty() ? -1 : 0; i != -1; i = symbols[i].next) resegment(resegment, symbols[i].piece);
    return out;
  }

  // (piece text, id) after byte fallback.
  std::vector<std::pair<std::string, int>> encode(std::string_view text) const {
    // segs holds views into norm, a local string, so every output piece is copied to a std::string
    // before norm goes away.
    std::string norm = normalize(text);
    auto segs = type == ModelType::Bpe ? encode_bpe(norm) : encode_unigram(norm);
    std::vector<std::pair<std::string, int>> out;
    out.reserve(segs.size());
    // Runs of unknown pieces come out as one unknown piece.
    std::vector<std::pair<std::string_view, int>> merged;
    merged.reserve(segs.size());
    for (auto& [w, id] : segs) {
      if (is_unk(id) && !merged.empty() && is_unk(merged.back().second)) {
        std::string_view prev = merged.back().first;
        // Adjacent segments are contiguous in norm, so the unknown span is widened to end where
        // this segment ends.
        merged.back().first = std::string_view(prev.data(), static_cast<std::size_t>(w.data() + w.size() - prev.data()));
      } else {
        merged.emplace_back(w, id);
      }
    }
    for (auto& [w, id] : merged) {
      // Each byte of an unknown span becomes its byte piece. A byte the model has no piece for
      // keeps its raw byte and the unknown id.
      if (is_unk(id) && byte_fallback) {
        for (unsigned char b : w) {
          int bid = byte_ids[b];
          out.emplace_back(bid >= 0 ? pieces[static_cast<std::size_t>(bid)].text : std::string(1, static_cast<char>(b)),
                           bid >= 0 ? bid : unk_id);
        }
      } else {
        out.emplace_back(std::string(w), id);
      }
    }
    return out;
  }

  // Works in one pass. Byte pieces collect until the next other piece and are then joined as
  // UTF-8, control pieces produce nothing, unknown pieces produce unk_surface, and each ▁ becomes
  // a space.
  std::string decode(const std::vector<int>& ids) const {
    std::string out;
    std::string bytes;  // pending byte pieces
    bool at_start = true;
    auto flush_bytes = [&] {
      // Byte pieces join into UTF-8; a malformed byte becomes U+FFFD.
      std::string_view b = bytes;
      while (!b.empty()) {
        std::size_t n = utf8_len(b);
        if (n == 0) {
          out.append("\xEF\xBF\xBD");
          b.remove_prefix(1);
        } else {
          out.append(b.substr(0, n));
          b.remove_prefix(n);
        }
      }
      if (!bytes.empty()) at_start = false;
      bytes.clear();
    };
    for (int id : ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
      const Piece& p = pieces[static_cast<std::size_t>(id)];
      if (p.type == PieceType::Byte) {
        unsigned v = 0;
        // Byte pieces have text of the form <0x..> with two hexadecimal digits; a piece whose text
        // does not parse is dropped.
        if (std::sscanf(p.text.c_str(), "<0x%02X>", &v) == 1) bytes.push_back(static_cast<char>(v));
        continue;
      }
      flush_bytes();
      if (p.type == PieceType::Control) continue;
      if (p.type == PieceType::Unknown) {
        out += unk_surface;
        at_start = false;
        continue;
      }
      std::string_view piece = p.text;
      // Removes the dummy prefix from the first piece that produces text, mirroring what normalize
      // adds.
      if (at_start && add_dummy_prefix && !treat_whitespace_as_suffix && piece.substr(0, kSpace.size()) == kSpace) {
        piece.remove_prefix(kSpace.size());
      }
      std::size_t pos = 0;
      while (pos < piece.size()) {
        if (piece.substr(pos, kSpace.size()) == kSpace) {
          out.push_back(' ');
          pos += kSpace.size();
        } else {
          out.push_back(piece[pos++]);
        }
      }
      if (!p.text.empty()) at_start = false;
    }
    flush_bytes();
    return out;
  }
};

namespace {

// Reads one piece message: field 1 is its text, field 2 its float score and field 3 its type.
// Other fields are skipped, and a type value is stored as read.
bool parse_piece(std::string_view bytes, SentencePiece::Piece& piece) {
  detail::ProtoReader r(bytes);
  uint32_t tag, wire;
  while (r.next(tag, wire)) {
    std::string_view s;
    uint64_t v;
    if (tag == 1 && wire == 2) {
      if (!r.bytes(s)) return false;
      piece.text = std::string(s);
    } else if (tag == 2 && wire == 5) {
      if (!r.float32(piece.score)) return false;
    } else if (tag == 3 && wire == 0) {
      if (!r.varint(v)) return false;
      piece.type = static_cast<PieceType>(v);
    } else if (!r.skip(wire)) {
      return false;
    }
  }
  return !r.failed();
}

}  // namespace

// Fails on malformed protobuf, a model with no pieces, a model type other than unigram or BPE, or
// special ids that name no piece.
runtime::Result<SentencePiece, std::string> SentencePiece::from_bytes(std::string_view bytes) {
  auto impl = std::make_shared<Impl>();
  // -1 means the model has no piece for that byte.
  std::fill(std::begin(impl->byte_ids), std::end(impl->byte_ids), -1);
  std::string_view charsmap_blob;
  detail::ProtoReader r(bytes);
  uint32_t tag, wire;
  auto bad = [] { return runtime::err(std::string("malformed SentencePiece model")); };
  while (r.next(tag, wire)) {
    std::string_view sub;
    if (tag == 1 && wire == 2) {
      if (!r.bytes(sub)) return bad();
      Piece p;
      if (!parse_piece(sub, p)) return bad();
      impl->pieces.push_back(std::move(p));
    } else if (tag == 2 && wire == 2) {  // trainer settings
      if (!r.bytes(sub)) return bad();
      detail::ProtoReader t(sub);
      uint32_t ft, fw;
      while (t.next(ft, fw)) {
        uint64_t v = 0;
        std::string_view s;
        if (fw == 0) {
          if (!t.varint(v)) return bad();
          switch (ft) {
            case 3: impl->type = static_cast<ModelType>(v); break;
            case 24: impl->treat_whitespace_as_suffix = v != 0; break;
            case 35: impl->byte_fallback = v != 0; break;
            // Ids are read as 32-bit signed values, so -1 written as a ten-byte varint comes back
            // as -1.
            case 40: impl->unk_id = static_cast<int>(static_cast<int32_t>(v)); break;
            case 41: impl->bos_id = static_cast<int>(static_cast<int32_t>(v)); break;
            case 42: impl->eos_id = static_cast<int>(static_cast<int32_t>(v)); break;
            case 43: impl->pad_id = static_cast<int>(static_cast<int32_t>(v)); break;
            default: break;
          }
        } else if (fw == 2 && ft == 44) {
          if (!t.bytes(s)) return bad();
          impl->unk_surface = std::string(s);
        } else if (!t.skip(fw)) {
          return bad();
        }
      }
      if (t.failed()) return bad();
    } else if (tag == 3 && wire == 2) {  // normalizer settings
      if (!r.bytes(sub)) return bad();
      detail::ProtoReader n(sub);
      uint32_t ft, fw;
      while (n.next(ft, fw)) {
        uint64_t v = 0;
        std::string_view s;
        if (ft == 2 && fw == 2) {
          if (!n.bytes(s)) return bad();
          charsmap_blob = s;
        } else if (fw == 0 && ft >= 3 && ft <= 5) {
          if (!n.varint(v)) return bad();
          if (ft == 3) impl->add_dummy_prefix = v != 0;
          if (ft == 4) impl->remove_extra_whitespaces = v != 0;
          if (ft == 5) impl->escape_whitespaces = v != 0;
        } else if (!n.skip(fw)) {
          return bad();
        }
      }
      if (n.failed()) return bad();
    } else if (!r.skip(wire)) {
      return bad();
    }
  }
  if (r.failed() || impl->pieces.empty()) return bad();
  if (impl->type != ModelType::Unigram && impl->type != ModelType::Bpe) {
    return runtime::err(std::string("unsupported SentencePiece model type"));
  }

  // The blob is a four-byte trie size in host byte order, then the trie, then the replacement
  // pool. Without a blob, longest_prefix finds nothing and text passes through unchanged.
  if (!charsmap_blob.empty()) {
    if (charsmap_blob.size() < 4) return bad();
    uint32_t trie_size;
    std::memcpy(&trie_size, charsmap_blob.data(), 4);
    if (trie_size > charsmap_blob.size() - 4) return bad();
    impl->charsmap = DoubleArray(charsmap_blob.substr(4, trie_size));
    impl->normalized_pool = std::string(charsmap_blob.substr(4 + trie_size));
  }

  bool have_normal = false;
  impl->min_score = std::numeric_limits<float>::max();
  impl->max_score = std::numeric_limits<float>::lowest();
  for (std::size_t i = 0; i < impl->pieces.size(); ++i) {
    const Piece& p = impl->pieces[i];
    int id = static_cast<int>(i);
    // When two pieces have the same text, emplace keeps the lower id in every map.
    impl->all.emplace(p.text, id);
    switch (p.type) {
      case PieceType::Normal:
        have_normal = true;
        impl->min_score = std::min(impl->min_score, p.score);
        impl->max_score = std::max(impl->max_score, p.score);
        // Normal pieces also need the registration that unused pieces get.
        [[fallthrough]];
      case PieceType::Unused:
        impl->vocab.emplace(p.text, id);
        impl->max_piece_len = std::max(impl->max_piece_len, p.text.size());
        break;
      case PieceType::UserDefined:
        impl->vocab.emplace(p.text, id);
        impl->max_piece_len = std::max(impl->max_piece_len, p.text.size());
        impl->user_defined.add(p.text);
        break;
      case PieceType::Unknown:
        // A piece of unknown type overrides the id taken from the trainer settings.
        impl->unk_id = id;
        break;
      case PieceType::Byte: {
        unsigned v = 0;
        if (std::sscanf(p.text.c_str(), "<0x%02X>", &v) == 1 && v < 256) impl->byte_ids[v] = id;
        break;
      }
      default:
        break;
    }
  }
  // The special ids name pieces of the model (-1: none): an id past the
  // pieces would come out of encode, or make a tokenizer look up no piece.
  const int count = static_cast<int>(impl->pieces.size());
  if (impl->unk_id < 0 || impl->unk_id >= count)
    return runtime::err("SentencePiece model without its unknown piece: id " + std::to_string(impl->unk_id) + " of " +
                        std::to_string(count) + " pieces");
  for (auto [what, id] : {std::pair{"bos", impl->bos_id}, {"eos", impl->eos_id}, {"pad", impl->pad_id}}) {
    if (id != -1 && (id < 0 || id >= count))
      return runtime::err(std::string("SentencePiece model whose ") + what + " id " + std::to_string(id) +
                          " is none of its " + std::to_string(count) + " pieces");
  }
  // Without normal pieces, the float sentinels would turn unknown and user-defined scores into
  // infinities.
  if (!have_normal) impl->min_score = impl->max_score = 0;
  for (auto& [text, id] : impl->vocab) {
    // Every proper prefix is marked first, and pieces are assigned afterwards. A piece that is
    // also a prefix of a longer piece therefore ends up with its own id, whatever the map's order.
    for (std::size_t n = 1; n < text.size(); ++n) impl->prefixes.emplace(text.substr(0, n), -1);
  }
  for (auto& [text, id] : impl->vocab) impl->prefixes[text] = id;
  return SentencePiece(std::move(impl));
}

runtime::Result<SentencePiece, std::string> SentencePiece::load(const std::string& path) {
  auto bytes = detail::read_file(path);
  if (!bytes) return runtime::err("cannot open SentencePiece model " + path);
  auto r = from_bytes(*bytes);
  // Adds the path to the error from from_bytes.
  if (!r) return runtime::err(r.error() + " in " + path);
  return r;
}

std::string SentencePiece::normalize(std::string_view text) const { return impl_->normalize(text); }

std::vector<int> SentencePiece::encode(std::string_view text) const {
  auto segs = impl_->encode(text);
  std::vector<int> ids;
  ids.reserve(segs.size());
  for (auto& s : segs) ids.push_back(s.second);
  return ids;
}

std::vector<std::string> SentencePiece::encode_pieces(std::string_view text) const {
  auto segs = impl_->encode(text);
  std::vector<std::string> out;
  out.reserve(segs.size());
  for (auto& s : segs) out.push_back(std::move(s.first));
  return out;
}

std::string SentencePiece::decode(const std::vector<int>& ids) const { return impl_->decode(ids); }

// Searches every piece, including control and byte pieces; text that is not a piece returns
// unk_id.
int SentencePiece::piece_to_id(std::string_view piece) const {
  auto it = impl_->all.find(piece);
  return it == impl_->all.end() ? impl_->unk_id : it->second;
}

// at() throws std::out_of_range for an id outside the model.
const std::string& SentencePiece::id_to_piece(int id) const { return impl_->pieces.at(static_cast<std::size_t>(id)).text; }
std::size_t SentencePiece::size() const { return impl_->pieces.size(); }
const SentencePiece::Piece& SentencePiece::piece(int id) const { return impl_->pieces.at(static_cast<std::size_t>(id)); }
SentencePiece::ModelType SentencePiece::model_type() const { return impl_->type; }
int SentencePiece::unk_id() const { return impl_->unk_id; }
int SentencePiece::bos_id() const { return impl_->bos_id; }
int SentencePiece::eos_id() const { return impl_->eos_id; }
int SentencePiece::pad_id() const { return impl_->pad_id; }

}  // namespace transformers
