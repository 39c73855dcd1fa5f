/*
 * Table-driven checks of two text formatters from the conventions library: how a nanosecond
 * duration is written, and how text is quoted with escapes. Each parameterised case pairs an input
 * with the exact string expected.
 */
#include <gtest/gtest.h>

#include "conventions/conventions.hpp"

using namespace std::chrono;

// One duration case: the input count and the exact notation expected for it.
struct DurationCase {
  nanoseconds in;
  const char* out;
};

class Duration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Duration, Notation) { EXPECT_EQ(conventions::duration(GetParam().in), GetParam().out); }

// The cases show that whole units carry no fraction: 1ms gives "1ms" and 2s gives "2s". A fraction
// keeps every significant digit: 3s plus 7ns gives "3.000000007s". Trailing zeros are dropped:
// 1500ms gives "1.5s". 999'999'999ns stays in milliseconds because it is short of one second.
INSTANTIATE_TEST_SUITE_P(Cases, Duration,
                         ::testing::Values(DurationCase{0ns, "0ns"}, DurationCase{850ns, "850ns"},
                                           DurationCase{1000ns, "1\xC2\xB5s"}, DurationCase{1500ns, "1.5\xC2\xB5s"},
                                           DurationCase{12'000'301ns, "12.000301ms"}, DurationCase{1ms, "1ms"},
                                           DurationCase{2s, "2s"}, DurationCase{1500ms, "1.5s"},
                                           DurationCase{seconds(3) + nanoseconds(7), "3.000000007s"},
                                           DurationCase{999'999'999ns, "999.999999ms"}));

struct QuotedCase {
  const char* in;
  const char* out;
};

class Quoted : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(Quoted, Form) { EXPECT_EQ(conventions::quoted(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    ::testing::Values(QuotedCase{"plain text", "\"plain text\""},
                      QuotedCase{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuotedCase{"\t\r\n", "\"\\t\\r\\n\""},
                      QuotedCase{"Stra\xC3\x9F" "e \xCE\xBA\xCE\xB1", "\"Stra\xC3\x9F" "e \xCE\xBA\xCE\xB1\""},
                      QuotedCase{"e\xCC\x81", "\"e\\u{301}\""},          // combining acute
                      QuotedCase{"\xE0\xA4\x83", "\"\\u{903}\""},        // spacing combining mark
                      QuotedCase{"\xEF\xBE\x9E", "\"\xEF\xBE\x9E\""},    // half-width sound mark, a letter modifier
                      QuotedCase{"a\xC2\xA0" "b", "\"a\\u{a0}b\""},       // no-break space
                      QuotedCase{"\x07", "\"\\u{7}\""},
                      QuotedCase{"\xE2\x80\x8B", "\"\\u{200b}\""}));     // zero-width space

TEST(Quoted, NulIsWrittenAsBackslashZero) {
  EXPECT_EQ(conventions::quoted(std::string_view("a\0b", 3)), "\"a\\0b\"");
}
