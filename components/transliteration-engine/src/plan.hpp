#pragma once
// The passes of one direction folded into fewer scans, with the same output.
//
// A run of consecutive passes whose search sides are each one code point acts
// on every character of the text on its own: such a pattern can only match a
// whole character, every replacement is whole characters, so no later pass of
// the run can match across what an earlier one wrote. The run is therefore a
// per-character map, and the map's entries are found by running the run's
// passes on each named character by itself.
//
// A run of passes where no search side holds a character that an earlier
// pass of the run writes is "inert": a later pass can only match original
// text that no earlier pass took, so each pass picks, left to right, the
// occurrences of its side that overlap nothing an earlier pass (or its own
// previous pick) took. All occurrences are found in one scan and settled in
// pass order. Latin-to-script pre-processor and letter tables form such a
// run, since they write only the pack's letters and read only Latin ones.
//
// Whatever fits neither stays a plain pass.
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
  // The outputs again, padded for fixed-size copies.
  struct Short {
    char bytes[16];
    std::size_t size;
  };
  std::vector<Short> short_outputs;
  // Output bytes per input byte, at most.
  std::size_t growth = 1;

  CharMap();
  void add(std::string_view ch, std::string output);
  bool empty() const { return outputs.empty(); }
  void apply(std::string_view in, std::string& out) const;
  // Maps in[from, to) to `w`, which has room for growth * (to - from) + 16
  // bytes; returns the end of what it wrote. `to` is a character boundary.
  char* write_mapped(std::string_view in, std::size_t from, std::size_t to, char* w) const;
};

struct PlainPass {
  std::string from;
  std::string to;
  // Writes the result into `out` and returns true, or returns false when
  // nothing matched (then `out` is untouched).
  bool apply(std::string_view in, std::string& out) const;
};

struct InertRun {
  struct Pattern {
    std::string from;
    std::string to;
  };
  // The passes before the run's closing stretch of single letters, in pass
  // order, later duplicates dropped.
  std::vector<Pattern> patterns;
  // Pattern indices by first byte, in pass order.
  std::array<std::vector<uint32_t>, 256> by_first;
  // The closing single letters: each takes every occurrence of its letter
  // that no earlier pass took, so they need no settling.
  CharMap tail;
  std::size_t growth = 1;  // as CharMap::growth, over all of the run

  // Passes in order; `single` marks a one-letter search side.
  static InertRun make(const std::vector<std::pair<std::string_view, std::string_view>>& passes,
                       const std::vector<bool>& single);
  void apply(std::string_view in, std::string& out) const;
};

struct Plan {
  std::vector<std::variant<CharMap, InertRun, PlainPass>> steps;

  // `passes` as (search, replacement), in order.
  static Plan compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes);
  std::string run(std::string_view text) const;
};

// One direction: its plan, and the plan without its leading passes for
// texts in which none of those can match (the usual case for the passes
// that flatten script letters in a Latin text). A pass that matches nothing
// changes nothing, so the later passes then see the text as it came, and
// can often share one scan.
struct Direction {
  Plan full;
  Plan rest;
  std::size_t prefix = 0;
  std::array<bool, 256> prefix_first{};  // first bytes of the leading passes

  static Direction compile(const std::vector<std::pair<std::string_view, std::string_view>>& passes,
                           std::size_t prefix);
  std::string run(std::string_view text) const;
};

// Length of the one code point that `s` holds, or 0 when `s` is not exactly
// one well-formed UTF-8 character.
std::size_t single_code_point(std::string_view s);

}  // namespace scriptshift::transliterator::detail
