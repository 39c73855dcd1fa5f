/*
 * Byte-level BPE tokenizer. Each byte maps to one character (ByteTable), pre_tokenize cuts the
 * text into chunks, and bpe_word merges each chunk's byte characters, lowest merge rank first,
 * into vocabulary ids. from_strings builds the Impl from a JSON vocabulary and a merges list, and
 * load reads both from files. encode runs pre_tokenize and then bpe_word on each chunk, and decode
 * maps tokens back to bytes through the same table. Only from_strings writes to the Impl; every
 * other method reads it.
 */
#include "transformers/byte_bpe.hpp"

#include <unicode/uchar.h>

#include <fstream>
#include <queue>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "util/file_util.hpp"
#include "util/unicode_util.hpp"

namespace transformers {
namespace {

using detail::append_cp;
using detail::next_cp;

// Unicode general-category tests; these decide which run a character belongs to in pre_tokenize.
bool is_letter(uint32_t c) { return (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0; }
bool is_number(uint32_t c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }
bool is_space(uint32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Two-way map between the 256 byte values and characters. Printable bytes keep their own code
// point; each other byte takes the next code point from 256 upward, in byte order. For example,
// byte 0 becomes 256 and byte 32 becomes 288, because bytes 0 to 32 are the first 33 non-printable
// ones.
struct ByteTable {
  uint32_t to_char[256];
  std::unordered_map<uint32_t, uint8_t> to_byte;
  ByteTable() {
    uint32_t extra = 0;
    for (uint32_t b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      to_char[b] = printable ? b : 256 + extra++;
      to_byte[to_char[b]] = static_cast<uint8_t>(b);
    }
  }
};

// Built once on first use; a function-local static is initialised only once, even across threads.
const ByteTable& byte_table() {
  static const ByteTable t;
  return t;
}

}  // namespace

struct ByteBpe::Impl {
  // Token text to id, as read from the vocabulary JSON.
  std::unordered_map<std::string, int> vocab;
  // Indexed by id and sized to the largest id plus one, so an id that no token uses holds an empty
  // string.
  std::vector<std::string> tokens;  // by id
  // (left id, right id) → (rank, merged id)
  std::unordered_map<uint64_t, std::pair<int, int>> merges;
  // Filled by from_strings, which fails unless every byte's character is in the vocabulary.
  // Because of that, bpe_word never needs an unknown token.
  int char_ids[256];  // id of each byte's character
  bool add_prefix_space = false;

  // Greedy BPE over a doubly linked list of symbols held in a vector. A candidate pair stays
  // queued after its symbols change, so a popped pair is used only if both ids still match. Each
  // merge keeps the left symbol, drops the right one, and queues the new pairs on both sides.
  void bpe_word(std::string_view word, std::vector<int>& out) const {
    // Symbols start as the characters of the byte-mapped word.
    struct Sym {
      int id;
      int prev, next;
    };
    std::vector<Sym> syms;
    syms.reserve(word.size());
    for (unsigned char b : word) {
      int n = static_cast<int>(syms.size());
      syms.push_back({char_ids[b], n - 1, n + 1});
    }
    if (syms.empty()) return;
    // The last symbol has no right neighbour; -1 ends the list.
    syms.back().next = -1;
    struct Cand {
      int rank, pos, left_id, right_id;
    };
    // priority_queue pops the greatest element, so this order pops the lowest rank first and, on
    // equal ranks, the leftmost position.
    auto worse = [](const Cand& a, const Cand& b) { return a.rank > b.rank || (a.rank == b.rank && a.pos > b.pos); };
    std::priority_queue<Cand, std::vector<Cand>, decltype(worse)> q(worse);
    auto consider = [&](int pos) {
      if (pos < 0) return;
      int nx = syms[pos].next;
      if (nx < 0 || syms[pos].id < 0 || syms[nx].id < 0) return;
      // Merge key: left id in the high 32 bits, right id in the low 32 bits, the same packing
      // from_strings uses.
      auto it = merges.find((static_cast<uint64_t>(syms[pos].id) << 32) | static_cast<uint32_t>(syms[nx].id));
      if (it != merges.end()) q.push({it->second.first, pos, syms[pos].id, syms[nx].id});
    };
    for (int i = 0; i < static_cast<int>(syms.size()); ++i) consider(i);
    while (!q.empty()) {
      Cand c = q.top();
      q.pop();
      Sym& l = syms[c.pos];
      // The pair is stale when either side has since been merged into something else.
      if (l.id != c.left_id || l.next < 0) continue;
      Sym& r = syms[l.next];
      if (r.id != c.right_id) continue;
      l.id = merges.at((static_cast<uint64_t>(c.left_id) << 32) | static_cast<uint32_t>(c.right_id)).second;
      r.id = -1;  // gone
      int gone = l.next;
      l.next = r.next;
      // Relink around the removed right symbol; its slot stays in the vector, marked with id -1.
      if (l.next >= 0) syms[l.next].prev = c.pos;
      (void)gone;
      // The merged symbol forms new pairs with both neighbours.
      consider(l.prev);
      consider(c.pos);
    }
    // Index 0 is always the head, because a merge removes only the right symbol of a pair.
    for (int i = 0; i >= 0; i = syms[i].next) out.push_back(syms[i].id);
  }
};

// Implements the pattern below by hand. Each returned view points into `s`, and together the views
// cover `s` in order with no gaps.
std::vector<std::string_view> ByteBpe::pre_tokenize(std::string_view s) {
  // 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
  std::vector<std::string_view> out;
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto peek = [&](std::size_t at, std::size_t* after = nullptr) -> uint32_t {
    std::size_t j = at;
    uint32_t c = next_cp(s, j);
    if (after) *after = j;
    return c;
  };
  while (i < n) {
    // Contractions are matched first and only in lower case; the two-letter suffixes are tried
    // before the one-letter ones.
    if (s[i] == '\'') {
      std::string_view rest = s.substr(i + 1);
      std::size_t len = 0;
      for (std::string_view suf : {"re", "ve", "ll", "s", "t", "m", "d"}) {
        if (rest.substr(0, suf.size()) == suf) {
          len = suf.size();
          break;
        }
      }
      if (len) {
        out.push_back(s.substr(i, len + 1));
        i += len + 1;
        continue;
      }
    }
    std::size_t j = i;
    // A single ASCII space, when something follows it, is taken as the optional leading space of
    // the next run.
    if (s[j] == ' ' && j + 1 < n) ++j;
    std::size_t after;
    uint32_t c = peek(j, &after);
    // A run may start here only after a taken space or at a non-space character. A space followed
    // by more white space falls through to the white-space branch.
    if (j < n && (j > i || !is_space(c))) {
      auto run = [&](auto pred) {
        std::size_t k = after;
        while (k < n) {
          std::size_t k2;
          uint32_t d = peek(k, &k2);
          if (!pred(d)) break;
          k = k2;
        }
        return k;
      };
      std::size_t end = 0;
      if (is_letter(c)) end = run(is_letter);
      else if (is_number(c)) end = run(is_number);
      else if (!is_space(c)) end = run([](uint32_t d) { return !is_space(d) && !is_letter(d) && !is_number(d); });
      if (end) {
        out.push_back(s.substr(i, end - i));
        i = end;
        continue;
      }
    }
    // White space: a run, leaving its last character to the word that follows.
    std::size_t k = i, last_start = i;
    while (k < n) {
      std::size_t k2;
      uint32_t d = peek(k, &k2);
      if (!is_space(d)) break;
      last_start = k;
      k = k2;
    }
    if (k == i) {  // not reached: every character matches one branch
      std::size_t k2;
      peek(i, &k2);
      out.push_back(s.substr(i, k2 - i));
      i = k2;
      continue;
    }
    // A white-space run that has more text after it and spans more than one character gives up its
    // last character. For example, "a  b" becomes "a", " ", " b".
    if (k < n && last_start > i) k = last_start;
    out.push_back(s.substr(i, k - i));
    i = k;
  }
  return out;
}

// Maps every byte to its table character, encoded as UTF-8.
std::string ByteBpe::bytes_to_unicode(std::string_view bytes) {
  std::string out;
  const auto& t = byte_table();
  for (unsigned char b : bytes) append_cp(out, t.to_char[b]);
  return out;
}

// Fails on a vocabulary that is not a JSON object, an id outside 0 to 2^24, a byte character
// missing from the vocabulary, or a merge line without a space.
runtime::Result<ByteBpe, std::string> ByteBpe::from_strings(std::string_view vocab_json, std::string_view merges_txt,
                                                            bool add_prefix_space) {
  auto impl = std::make_shared<Impl>();
  impl->add_prefix_space = add_prefix_space;
  auto j = nlohmann::json::parse(vocab_json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return runtime::err(std::string("vocabulary is not a JSON object"));
  for (auto& [tok, id] : j.items()) {
    if (!id.is_number_integer() || id.get<long long>() < 0 || id.get<long long>() > (1 << 24)) {
      return runtime::err("vocabulary id of " + tok + " is not a small non-negative integer");
    }
    int v = id.get<int>();
    impl->vocab.emplace(tok, v);
    // When two tokens share an id, the later one fills the tokens entry while both stay in vocab.
    if (impl->tokens.size() <= static_cast<std::size_t>(v)) impl->tokens.resize(static_cast<std::size_t>(v) + 1);
    impl->tokens[static_cast<std::size_t>(v)] = tok;
  }
  const auto& t = byte_table();
  // Every byte must have its character in the vocabulary; bpe_word relies on this for its first
  // symbols.
  for (int b = 0; b < 256; ++b) {
    std::string ch;
    append_cp(ch, t.to_char[b]);
    auto it = impl->vocab.find(ch);
    if (it == impl->vocab.end()) return runtime::err(std::string("vocabulary lacks a byte character"));
    impl->char_ids[b] = it->second;
  }
  std::istringstream in{std::string(merges_txt)};
  std::string line;
  int rank = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines and a leading #version line use up no rank.
    if (line.empty() || line.rfind("#version", 0) == 0) continue;
    auto sp = line.find(' ');
    if (sp == std::string::npos) return runtime::err("malformed merge line: " + line);
    // Split at the first space; the right part keeps any further spaces.
    std::string a = line.substr(0, sp), b = line.substr(sp + 1);
    auto ia = impl->vocab.find(a), ib = impl->vocab.find(b), im = impl->vocab.find(a + b);
    if (ia == impl->vocab.end() || ib == impl->vocab.end() || im == impl->vocab.end()) {
      // A skipped merge still uses up a rank, so ranks follow the order of lines.
      ++rank;
      continue;  // a merge whose parts are not in the vocabulary can never apply
    }
    uint64_t key = (static_cast<uint64_t>(ia->second) << 32) | static_cast<uint32_t>(ib->second);
    // On a repeated pair, emplace keeps the first line, which has the lower rank.
    impl->merges.emplace(key, std::make_pair(rank++, im->second));
  }
  return ByteBpe(std::move(impl));
}

runtime::Result<ByteBpe, std::string> ByteBpe::load(const std::string& vocab_json, const std::string& merges_txt,
                                                     bool add_prefix_space) {
  auto v = detail::read_file(vocab_json);
  if (!v) return runtime::err("cannot open " + vocab_json);
  auto m = detail::read_file(merges_txt);
  if (!m) return runtime::err("cannot open " + merges_txt);
  return from_strings(*v, *m, add_prefix_space);
}

std::vector<int> ByteBpe::encode(std::string_view text) const {
  std::string prefixed;
  // The space is added only to non-empty text that does not already start with a space.
  if (impl_->add_prefix_space && !text.empty() && text.front() != ' ') {
    prefixed = " " + std::string(text);
    text = prefixed;
  }
  std::vector<int> ids;
  for (auto word : pre_tokenize(text)) impl_->bpe_word(word, ids);
  return ids;
}

std::vector<std::string> ByteBpe::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  for (int id : encode(text)) out.push_back(impl_->tokens[static_cast<std::size_t>(id)]);
  return out;
}

// The flag is ignored. Ids outside the token table are dropped.
std::string ByteBpe::decode(const std::vector<int>& ids, bool) const {
  std::string chars;
  for (int id : ids) {
    if (id >= 0 && static_cast<std::size_t>(id) < impl_->tokens.size()) chars += impl_->tokens[static_cast<std::size_t>(id)];
  }
  std::string out;
  const auto& t = byte_table();
  for (std::size_t i = 0; i < chars.size();) {
    std::size_t start = i;
    uint32_t c = next_cp(chars, i);
    auto it = t.to_byte.find(c);
    // A character outside the byte table came from a token whose text is not byte-mapped, so it is
    // copied unchanged.
    if (it != t.to_byte.end()) out.push_back(static_cast<char>(it->second));
    else out.append(chars, start, i - start);  // added tokens are plain text
  }
  // The bytes of a cut-off character are not UTF-8: each invalid sequence
  // becomes U+FFFD, as a replacing UTF-8 decoder does.
  std::string text;
  text.reserve(out.size());
  for (std::size_t i = 0; i < out.size();) append_cp(text, next_cp(out, i));
  return text;
}

// Returns -1 for text that is not in the vocabulary.
int ByteBpe::token_to_id(std::string_view token) const {
  auto it = impl_->vocab.find(std::string(token));
  return it == impl_->vocab.end() ? -1 : it->second;
}
// at() throws std::out_of_range for an id past the table; an id that no token uses returns an
// empty string.
const std::string& ByteBpe::id_to_token(int id) const { return impl_->tokens.at(static_cast<std::size_t>(id)); }
// Counts the largest id plus one, including unused ids.
std::size_t ByteBpe::size() const { return impl_->tokens.size(); }

}  // namespace transformers
