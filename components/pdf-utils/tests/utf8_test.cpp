/*
 * Checks the strict UTF-8 test and the lossy repair against one table, so each byte string states
 * both whether it is valid and exactly what the repair turns it into.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace {

using pdf_utils::detail::is_valid_utf8;
using pdf_utils::detail::utf8_lossy;

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string lossy;
};

TEST(Utf8, StrictCheckAndLossyRepair) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A truncated but well-begun sequence such as E2 82 becomes a single U+FFFD, while each byte
  // that cannot begin or continue a valid sequence at its place becomes one of its own.
  const std::vector<Utf8Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                     // overlong
      {"\xED\xA0\x80", false, fffd + fffd + fffd},          // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", false, fffd},                            // truncated at the end
      {"\xE2\x82x", false, fffd + "x"},                     // truncated in the middle
      {"\xF0\x9F\x98", false, fffd},
      {"\x80\x80", false, fffd + fffd},                     // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
