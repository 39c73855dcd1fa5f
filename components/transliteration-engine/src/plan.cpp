/*
 * Plan::compile folds a direction's ordered passes into fewer steps that give the same bytes as
 * running passes::replace_all once per pass. It groups consecutive passes into runs. A run of
 * one-letter searches becomes a CharMap that maps each letter in one scan. A run whose
 * replacements share no letter with later searches becomes an InertRun that finds every match in
 * one scan and settles them in pass order. Any other pass stays a PlainPass. Plan::run applies the
 * steps in order between two buffers, and Direction adds a shortcut plan without its leading
 * passes.
 */
#include "plan.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "scriptshift/passes.hpp"

namespace scriptshift::transliterator::detail {
namespace {

// UTF-8 continuation bytes have the form 10xxxxxx.
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length announced by a lead byte; 0 for bytes that lead nothing.
inline std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, and F5 and above lead past U+10FFFF, so
  // both ranges return 0.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Packs up to four bytes big-endian. A three-byte key keeps a zero top byte, while a four-byte key
// has its lead byte there, so valid sequences of different lengths never share a key.
inline uint32_t pack_bytes(const unsigned char* p, std::size_t n) {
  uint32_t key = 0;
  for (std::size_t i = 0; i < n; ++i) key = (key << 8) | p[i];
  return key;
}

// Gives the 11 payload bits of a two-byte sequence, which is its code point in 0..2047. For я (D1
// 8F) that is 17·64+15 = 1103.
inline std::size_t two_byte_index(unsigned char lead, unsigned char cont) {
  return (static_cast<std::size_t>(lead & 0x1F) << 6) | (cont & 0x3F);
}

}  // namespace

// Returns the byte length when s is exactly one well-formed code point, and 0 otherwise. я gives
// 2; ab gives 0 because its size differs from what its lead byte announces.
std::size_t single_code_point(std::string_view s) {
  if (s.empty()) return 0;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = lead_length(p[0]);
  if (n == 0 || n != s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i)
    if (!is_continuation(p[i])) return 0;
  // Reject overlong forms, surrogates and values past U+10FFFF.
  if (n == 3) {
    if (p[0] == 0xE0 && p[1] < 0xA0) return 0;
    if (p[0] == 0xED && p[1] >= 0xA0) return 0;
  } else if (n == 4) {
    if (p[0] == 0xF0 && p[1] < 0x90) return 0;
    if (p[0] == 0xF4 && p[1] >= 0x90) return 0;
  }
  return n;
}

// -1 marks an ASCII byte with no mapping.
CharMap::CharMap() { ascii.fill(-1); }

// ch must be a code point that single_code_point accepted. index is the output's slot in both
// output vectors. growth holds the worst output bytes per input byte, rounded up: щ (2 bytes) to
// sht gives (3+1)/2 = 2.
void CharMap::add(std::string_view ch, std::string output) {
  auto p = reinterpret_cast<const unsigned char*>(ch.data());
  auto index = static_cast<int32_t>(outputs.size());
  growth = std::max(growth, (output.size() + ch.size() - 1) / ch.size());
  Short padded{};
  padded.size = output.size();
  // An output that fits the fixed buffer is kept zero-padded, so emit can copy a constant size. A
  // longer one is read from outputs.
  if (output.size() <= sizeof padded.bytes) std::memcpy(padded.bytes, output.data(), output.size());
  short_outputs.push_back(padded);
  outputs.push_back(std::move(output));
  if (ch.size() == 1) {
    ascii[p[0]] = index;
  } else if (ch.size() == 2) {
    // The two-byte table is allocated on first use, and its 2048 slots cover every index
    // two_byte_index can produce.
    if (two_byte.empty()) two_byte.assign(2048, -1);
    two_byte[two_byte_index(p[0], p[1])] = index;
    // Marking the lead byte lets write_mapped skip, with a single test, any non-ASCII byte that
    // starts no key.
    lead[p[0]] = true;
  } else {
    longer[pack_bytes(p, ch.size())] = index;
    lead[p[0]] = true;
  }
}

void CharMap::apply(std::string_view in, std::string& out) const {
  // The buffer is sized up front from growth and trimmed afterwards to what was written. The 16
  // spare bytes take emit's padded copies.
  out.resize(in.size() * growth + 16);
  char* end = write_mapped(in, 0, in.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// Maps the characters of in[from, to) and writes them at w, returning the new end. Unmatched bytes
// are copied in bulk only when a match or the end forces it. A sequence that runs past to is not
// matched, so InertRun's gaps never reach into a pick.
char* CharMap::write_mapped(std::string_view in, std::size_t from, std::size_t to, char* w) const {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = from;
  std::size_t copied = from;  // start of the bytes not yet copied
  auto emit = [&](std::size_t at, std::size_t len, int32_t index) {
    if (at != copied) {
      std::memcpy(w, in.data() + copied, at - copied);
      w += at - copied;
    }
    const Short& o = short_outputs[static_cast<std::size_t>(index)];
    if (o.size <= sizeof o.bytes) {
      std::memcpy(w, o.bytes, sizeof o.bytes);  // the slack after `w` takes the padding
    } else {
      std::memcpy(w, outputs[static_cast<std::size_t>(index)].data(), o.size);
    }
    w += o.size;
    // copied moves past the matched bytes, so they are never copied through.
    copied = at + len;
  };
  while (i < to) {
    unsigned char b = p[i];
    if (b < 0x80) {
      int32_t index = ascii[b];
      if (index >= 0) emit(i, 1, index);
      ++i;
      continue;
    }
    // Only bytes C2 and above are ever marked as leads, so the continuation bytes after an
    // unmapped lead byte are skipped one by one too.
    if (!lead[b]) {
      ++i;
      continue;
    }
    std::size_t len = lead_length(b);
    bool whole = i + len <= to;
    for (std::size_t k = 1; whole && k < len; ++k) whole = is_continuation(p[i + k]);
    if (!whole) {
      // A broken sequence: its bytes match no character; look at the next
      // byte on its own, as a byte search would.
      ++i;
      continue;
    }
    int32_t index = -1;
    if (len == 2) {
      // b lies in C2..DF here, and only a two-byte add marks such a byte, so two_byte is already
      // allocated.
      index = two_byte[two_byte_index(b, p[i + 1])];
    } else {
      auto it = longer.find(pack_bytes(p + i, len));
      if (it != longer.end()) index = it->second;
    }
    if (index >= 0) emit(i, len, index);
    i += len;
  }
  // Copies the unmatched bytes left before to.
  std::memcpy(w, in.data() + copied, to - copied);
  return w + (to - copied);
}

// Gives the same text as passes::replace_all, but returns false and leaves out untouched when
// nothing matches, so Plan::run keeps its current buffer without a copy.
bool PlainPass::apply(std::string_view in, std::string& out) const {
  if (from.empty()) return false;
  std::size_t hit = in.find(from);
  if (hit == std::string_view::npos) return false;
  out.clear();
  out.reserve(in.size() + (to.size() > from.size() ? in.size() / 2 : 0) + 16);
  std::size_t start = 0;
  while (hit != std::string_view::npos) {
    out.append(in.data() + start, hit - start);
    out.append(to);
    start = hit + from.size();
    hit = in.find(from, start);
  }
  out.append(in.data() + start, in.size() - start);
  return true;
}

InertRun InertRun::make(const std::vector<std::pair<std::string_view, std::string_view>>& passes,
                       const std::vector<bool>& single) {
  InertRun run;
  // The trailing passes with one-letter searches form the CharMap tail, and the rest become
  // patterns indexed by their first byte. For example, the passes ab→X, c→Y, d→Z put c and d in
  // the tail.
  std::size_t tail_start = passes.size();
  while (tail_start > 0 && single[tail_start - 1]) --tail_start;
  auto seen = [&](std::string_view from, std::size_t before) {
    for (std::size_t k = 0; k < before; ++k)
      if (passes[k].first == from) return true;
    return false;
  };
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const auto& [from, to] = passes[k];
    if (seen(from, k)) continue;  // the earlier pass took every occurrence
    if (k >= tail_start) {
      // In an inert run no later search can match what an earlier pass wrote, so the tail stores
      // each letter's own replacement with no chaining, unlike char_map.
      run.tail.add(from, std::string(to));
      continue;
    }
    // growth is the worst ratio of replacement to search length, rounded up, and it bounds the
    // output buffer.
    run.growth = std::max(run.growth, (to.size() + from.size() - 1) / from.size());
    run.by_first[static_cast<unsigned char>(from[0])].push_back(static_cast<uint32_t>(run.patterns.size()));
    run.patterns.push_back({std::string(from), std::string(to)});
  }
  run.growth = std::max(run.growth, run.tail.growth);
  return run;
}

// Matches running the run's passes one by one. No pass writes a letter that a later pass searches
// for, and no replacement is empty, so every later match lies in the original text outside the
// earlier replacements.
void InertRun::apply(std::string_view in, std::string& out) const {
  const std::size_t n = in.size();
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  // Every occurrence of every settled side, in text order.
  struct Hit {
    std::size_t at;
    uint32_t pattern;
  };
  std::vector<Hit> hits;
  if (!patterns.empty()) {
    hits.reserve(n / 8 + 16);
    // Every occurrence is recorded, overlapping ones included. Hits at the same position follow
    // pattern index order.
    for (std::size_t i = 0; i < n; ++i) {
      const auto& candidates = by_first[p[i]];
      for (uint32_t k : candidates) {
        const std::string& f = patterns[k].from;
        std::size_t len = f.size();
        // Skips a search that would run past the end of the text.
        if (len > n - i) continue;
        bool match = true;
        for (std::size_t b = 1; match && b < len; ++b) match = in[i + b] == f[b];
        if (match) hits.push_back({i, k});
      }
    }
  }
  // Settle them in pass order: a pass takes, left to right, each occurrence
  // that overlaps nothing taken before.
  std::vector<Hit> picks;
  if (!hits.empty()) {
    // This is a counting sort by pattern: start[k] is where pattern k's hits begin in by_pass.
    // Filling in hit order keeps each pattern's hits in text order.
    std::vector<std::size_t> start(patterns.size() + 1, 0);
    for (const auto& h : hits) ++start[h.pattern + 1];
    for (std::size_t k = 0; k < patterns.size(); ++k) start[k + 1] += start[k];
    std::vector<std::size_t> by_pass(hits.size());  // indices into `hits`
    {
      std::vector<std::size_t> fill(start.begin(), start.end() - 1);
      for (std::size_t h = 0; h < hits.size(); ++h) by_pass[fill[hits[h].pattern]++] = h;
    }
    std::vector<uint8_t> taken(n, 0);
    std::vector<uint8_t> chosen(hits.size(), 0);
    // For example, patterns ab→X then bc→Y on abc: ab takes bytes 0-1, so bc at 1 overlaps and is
    // dropped, giving Xc as the sequential passes would. Likewise aa on aaa takes only position 0.
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      const std::size_t len = patterns[k].from.size();
      for (std::size_t h = start[k]; h < start[k + 1]; ++h) {
        // `taken` also holds this pass's own earlier picks.
        std::size_t at = hits[by_pass[h]].at;
        bool clear = true;
        for (std::size_t b = at; clear && b < at + len; ++b) clear = taken[b] == 0;
        if (!clear) continue;
        std::memset(taken.data() + at, 1, len);
        chosen[by_pass[h]] = 1;
      }
    }
    // `hits` is in text order, so the chosen ones come out in text order.
    for (std::size_t h = 0; h < hits.size(); ++h)
      if (chosen[h]) picks.push_back(hits[h]);
  }
  out.resize(n * growth + 16);
  char* w = out.data();
  std::size_t i = 0;
  // Between picks the tail maps its letters; each pick then writes its replacement and skips its
  // search bytes.
  for (const auto& pick : picks) {
    w = tail.write_mapped(in, i, pick.at, w);
    const auto& pat = patterns[pick.pattern];
    std::memcpy(w, pat.to.data(), pat.to.size());
    w += pat.to.size();
    i = pick.at + pat.from.size();
  }
  w = tail.write_mapped(in, i, n, w);
  out.resize(static_cast<std::size_t>(w - out.data()));
}

namespace {

// The code points of a well-formed UTF-8 text, or nothing when it is not.
std::optional<std::vector<uint32_t>> characters(std::string_view s) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = lead_length(static_cast<unsigned char>(s[i]));
    // single_code_point also rejects overlong forms and surrogates, so malformed text gives
    // nothing and its pass is never inert.
    if (n == 0 || i + n > s.size() || single_code_point(s.substr(i, n)) != n) return std::nullopt;
    // Keys are packed bytes rather than code point values, and equal keys mean equal letters.
    out.push_back(pack_bytes(reinterpret_cast<const unsigned char*>(s.data() + i), n));
    i += n;
  }
  return out;
}

// True when any letter of a also occurs in b.
bool shares_character(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (uint32_t x : a)
    for (uint32_t y : b)
      if (x == y) return true;
  return false;
}

// from_chars and to_chars are empty when their side is malformed. to_chars is also empty when the
// replacement is empty.
struct PassInfo {
  std::string_view from, to;
  bool single;  // `from` is one code point
  std::optional<std::vector<uint32_t>> from_chars, to_chars;
};

// For each distinct search letter, runs the whole run over that letter alone to get its final
// output. With one-letter searches a letter's result never depends on its neighbours, so the
// passes ω→o then o→ο map ω straight to ο. A repeated search is already covered by that chain.
CharMap char_map(const std::vector<PassInfo>& run) {
  CharMap map;
  std::vector<std::string_view> seen;
  for (const auto& pass : run) {
    bool dup = false;
    for (auto s : seen) dup = dup || s == pass.from;
    if (dup) continue;
    seen.push_back(pass.from);
    std::string result(pass.from);
    for (const auto& m : run) result = passes::replace_all(result, m.from, m.to);
    // A letter that comes back unchanged gets no entry, so an identity run yields an empty map.
    if (result != pass.from) map.add(pass.from, std::move(result));
  }
  return map;
}

}  // namespace

Plan Plan::compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes) {
  std::vector<PassInfo> infos;
  for (const auto& [from, to] : passes) {
    if (from.empty()) continue;  // matches nothing
    // An empty replacement joins its neighbours, so a later pass could match
    // across it: never inert.
    auto to_chars = to.empty() ? std::nullopt : characters(to);
    infos.push_back({from, to, single_code_point(from) != 0, characters(from), std::move(to_chars)});
  }
  Plan plan;
  std::size_t i = 0;
  while (i < infos.size()) {
    // Grow the run while it stays all single letters, or inert.
    bool all_single = infos[i].single;
    bool inert = infos[i].from_chars && infos[i].to_chars;
    std::size_t end = i + 1;
    for (; end < infos.size(); ++end) {
      const auto& next = infos[end];
      bool next_single = all_single && next.single;
      bool next_inert = inert && next.from_chars && next.to_chars;
      // Inert means every side is well-formed, no replacement is empty, and the new search shares
      // no letter with any earlier replacement in the run.
      for (std::size_t k = i; next_inert && k < end; ++k)
        next_inert = !shares_character(*infos[k].to_chars, *next.from_chars);
      if (!next_single && !next_inert) break;
      all_single = next_single;
      inert = next_inert;
    }
    std::vector<PassInfo> run(infos.begin() + static_cast<std::ptrdiff_t>(i),
                              infos.begin() + static_cast<std::ptrdiff_t>(end));
    // An all-single run becomes a CharMap even when it is also inert. An empty map adds no step at
    // all.
    if (all_single) {
      CharMap map = char_map(run);
      if (!map.empty()) plan.steps.emplace_back(std::move(map));
    } else if (inert && run.size() > 1) {
      std::vector<std::pair<std::string_view, std::string_view>> pairs;
      std::vector<bool> single;
      for (const auto& pass : run) {
        pairs.emplace_back(pass.from, pass.to);
        single.push_back(pass.single);
      }
      plan.steps.emplace_back(InertRun::make(pairs, single));
    } else {
      // A run that reaches this branch holds one pass, so only that pass is kept and i moves on by
      // one.
      plan.steps.emplace_back(PlainPass{std::string(run[0].from), std::string(run[0].to)});
      end = i + 1;
    }
    i = end;
  }
  return plan;
}

// prefix must not exceed passes.size(). rest is the plan without the first prefix passes, and
// prefix_first marks the first byte of each of their searches.
Direction Direction::compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes,
                             std::size_t prefix) {
  Direction d;
  d.full = Plan::compile(passes);
  d.prefix = prefix;
  if (prefix > 0) {
    for (std::size_t k = 0; k < prefix; ++k)
      if (!passes[k].first.empty()) d.prefix_first[static_cast<unsigned char>(passes[k].first[0])] = true;
    d.rest = Plan::compile({passes.begin() + static_cast<std::ptrdiff_t>(prefix), passes.end()});
  }
  return d;
}

std::string Direction::run(std::string_view text) const {
  if (prefix == 0) return full.run(text);
  for (char c : text)
    if (prefix_first[static_cast<unsigned char>(c)]) return full.run(text);
  return rest.run(text);
}

// A CharMap or InertRun always writes next and is swapped in; a PlainPass is swapped in only when
// it changed the text.
std::string Plan::run(std::string_view text) const {
  std::string current(text);
  std::string next;
  for (const auto& step : steps) {
    if (const auto* map = std::get_if<CharMap>(&step)) {
      map->apply(current, next);
      current.swap(next);
    } else if (const auto* run = std::get_if<InertRun>(&step)) {
      run->apply(current, next);
      current.swap(next);
    } else if (std::get<PlainPass>(step).apply(current, next)) {
      current.swap(next);
    }
  }
  return current;
}

}  // namespace scriptshift::transliterator::detail
