#pragma once
// The passes of one direction folded into fewer scans, with the same output.
//
// A run of consecutive passes whose search sides are each one code point acts
// on every character of the text on its own: such a pattern can only match a
// whole character, every replacement is whole characters, so no later pass of
// the run can match across what an earlier one wrote. The run is therefore a
// per-character map, and the map's entries are found by running the run's
// passes on each named character by itself. Passes with longer search sides
// stay plain passes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace scriptshift::transliterator::detail {

struct CharMap {
  std::array<int32_t, 128> ascii;    // output index or -1
  std::array<bool, 256> lead{};      // a mapped character starts with this byte
  std::vector<int32_t> two_byte;     // 2048 entries, by the 11 payload bits
  std::unordered_map<uint32_t, int32_t> longer;  // 3- and 4-byte characters
  std::vector<std::string> outputs;

  CharMap();
  void add(std::string_view ch, std::string output);
  bool empty() const { return outputs.empty(); }
  void apply(std::string_view in, std::string& out) const;
};

struct PlainPass {
  std::string from;
  std::string to;
  // Writes the result into `out` and returns true, or returns false when
  // nothing matched (then `out` is untouched).
  bool apply(std::string_view in, std::string& out) const;
};

struct Plan {
  std::vector<std::variant<CharMap, PlainPass>> steps;

  // `passes` as (search, replacement), in order.
  static Plan compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes);
  std::string run(std::string_view text) const;
};

// Length of the one code point that `s` holds, or 0 when `s` is not exactly
// one well-formed UTF-8 character.
std::size_t single_code_point(std::string_view s);

}  // namespace scriptshift::transliterator::detail
