/*
 * Checks transliterate::quoted against fixed inputs; each case gives the exact shown text,
 * including its surrounding quotes.
 */
#include <gtest/gtest.h>

#include "transliterate/quoted.hpp"

namespace {

struct QuotedCase {
  std::string text, shown;
};

class Quoted : public ::testing::TestWithParam<QuotedCase> {};

TEST_P(Quoted, ShowsTheText) { EXPECT_EQ(transliterate::quoted(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Quoted,
    ::testing::Values(QuotedCase{"", "\"\""}, QuotedCase{"russian", "\"russian\""},
                      QuotedCase{"a\"b", "\"a\\\"b\""}, QuotedCase{"a\\b", "\"a\\\\b\""},
                      QuotedCase{"\t\r\n", "\"\\t\\r\\n\""}, QuotedCase{std::string("a\0b", 3), "\"a\\0b\""},
                      QuotedCase{"'", "\"'\""},                                  // single quote stays
                      QuotedCase{"русский ελληνικά", "\"русский ελληνικά\""},  // letters stay
                      QuotedCase{"e\xCC\x81", "\"e\\u{301}\""},                   // combining acute
                      QuotedCase{"\x07", "\"\\u{7}\""}, QuotedCase{"\x7F", "\"\\u{7f}\""},
                      QuotedCase{"\xC2\xA0", "\"\\u{a0}\""},                      // no-break space
                      QuotedCase{"\xE2\x80\x8B", "\"\\u{200b}\""},                // zero-width space
                      QuotedCase{"\xE2\x80\xA8", "\"\\u{2028}\""},                // line separator
                      QuotedCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},     // emoji stays
                      QuotedCase{"a b", "\"a b\""}));

}  // namespace
