#include "plan.hpp"

#include "scriptshift/passes.hpp"

namespace scriptshift::transliterator::detail {
namespace {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length announced by a lead byte; 0 for bytes that lead nothing.
inline std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

inline uint32_t pack_bytes(const unsigned char* p, std::size_t n) {
  uint32_t key = 0;
  for (std::size_t i = 0; i < n; ++i) key = (key << 8) | p[i];
  return key;
}

inline std::size_t two_byte_index(unsigned char lead, unsigned char cont) {
  return (static_cast<std::size_t>(lead & 0x1F) << 6) | (cont & 0x3F);
}

}  // namespace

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

CharMap::CharMap() { ascii.fill(-1); }

void CharMap::add(std::string_view ch, std::string output) {
  auto p = reinterpret_cast<const unsigned char*>(ch.data());
  auto index = static_cast<int32_t>(outputs.size());
  outputs.push_back(std::move(output));
  if (ch.size() == 1) {
    ascii[p[0]] = index;
  } else if (ch.size() == 2) {
    if (two_byte.empty()) two_byte.assign(2048, -1);
    two_byte[two_byte_index(p[0], p[1])] = index;
    lead[p[0]] = true;
  } else {
    longer[pack_bytes(p, ch.size())] = index;
    lead[p[0]] = true;
  }
}

void CharMap::apply(std::string_view in, std::string& out) const {
  out.clear();
  out.reserve(in.size() + in.size() / 2 + 16);
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  std::size_t copied = 0;  // start of the bytes not yet copied
  auto emit = [&](std::size_t at, std::size_t len, int32_t index) {
    out.append(in.data() + copied, at - copied);
    out.append(outputs[static_cast<std::size_t>(index)]);
    copied = at + len;
  };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      int32_t index = ascii[b];
      if (index >= 0) emit(i, 1, index);
      ++i;
      continue;
    }
    if (!lead[b]) {
      ++i;
      continue;
    }
    std::size_t len = lead_length(b);
    bool whole = i + len <= n;
    for (std::size_t k = 1; whole && k < len; ++k) whole = is_continuation(p[i + k]);
    if (!whole) {
      // A broken sequence: its bytes match no character; look at the next
      // byte on its own, as a byte search would.
      ++i;
      continue;
    }
    int32_t index = -1;
    if (len == 2) {
      index = two_byte[two_byte_index(b, p[i + 1])];
    } else {
      auto it = longer.find(pack_bytes(p + i, len));
      if (it != longer.end()) index = it->second;
    }
    if (index >= 0) emit(i, len, index);
    i += len;
  }
  out.append(in.data() + copied, n - copied);
}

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

Plan Plan::compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes) {
  Plan plan;
  std::size_t i = 0;
  while (i < passes.size()) {
    if (passes[i].first.empty()) {
      ++i;
      continue;
    }
    if (single_code_point(passes[i].first) == 0) {
      plan.steps.emplace_back(PlainPass{std::string(passes[i].first), std::string(passes[i].second)});
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < passes.size() && (passes[end].first.empty() || single_code_point(passes[end].first) != 0)) ++end;
    CharMap map;
    std::vector<std::string_view> seen;
    for (std::size_t k = i; k < end; ++k) {
      std::string_view ch = passes[k].first;
      if (ch.empty()) continue;
      bool dup = false;
      for (auto s : seen) dup = dup || s == ch;
      if (dup) continue;
      seen.push_back(ch);
      std::string result(ch);
      for (std::size_t m = i; m < end; ++m) result = passes::replace_all(result, passes[m].first, passes[m].second);
      if (result != ch) map.add(ch, std::move(result));
    }
    if (!map.empty()) plan.steps.emplace_back(std::move(map));
    i = end;
  }
  return plan;
}

std::string Plan::run(std::string_view text) const {
  std::string current(text);
  std::string next;
  for (const auto& step : steps) {
    if (const auto* map = std::get_if<CharMap>(&step)) {
      map->apply(current, next);
      current.swap(next);
    } else if (std::get<PlainPass>(step).apply(current, next)) {
      current.swap(next);
    }
  }
  return current;
}

}  // namespace scriptshift::transliterator::detail
