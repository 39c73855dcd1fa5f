/*
 * Checks the Language and Fraction value types. It covers the display, serialized and ISO 639-3
 * names of the eight languages and the order of their indices and codes. It checks that display
 * names parse in any case while serialized names must match exactly, and it checks the
 * unique-letter data. For fractions, it checks parsing with reduction to lowest terms and
 * rejection of malformed keys, and it compares the binary GCD against std::gcd on random pairs.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "voxguess/fraction.hpp"
#include "voxguess/language.hpp"

namespace voxguess {
namespace {

// One expected row per language, with its display, serialized and three-letter names.
struct LanguageRow {
  Language language;
  const char* display;
  const char* serialized;
  const char* iso;
};

// Listed in index order; the loop below checks each language's index against its position here.
const LanguageRow kRows[] = {
    {Language::English, "English", "ENGLISH", "eng"}, {Language::French, "French", "FRENCH", "fra"},
    {Language::German, "German", "GERMAN", "deu"},    {Language::Greek, "Greek", "GREEK", "ell"},
    {Language::Italian, "Italian", "ITALIAN", "ita"}, {Language::Russian, "Russian", "RUSSIAN", "rus"},
    {Language::Spanish, "Spanish", "SPANISH", "spa"}, {Language::Ukrainian, "Ukrainian", "UKRAINIAN", "ukr"},
};

TEST(Language, NamesCodesAndOrder) {
  std::size_t i = 0;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.language.index(), i++);
    EXPECT_EQ(row.language.to_string(), row.display);
    EXPECT_EQ(row.language.serialized_name(), row.serialized);
    EXPECT_EQ(to_iso_639_3(row.language).to_string(), row.iso);
    auto parsed = Language::from_serialized(row.serialized);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, row.language);
  }
  const auto all = Language::all();
  EXPECT_EQ(all.size(), 8u);
  // all() yields languages in index order, so English, index 0, comes first.
  EXPECT_EQ(*all.begin(), Language::English);
}

// Language indices and ISO code values follow different orders: the codes are sorted by their
// three letters, so German ("deu") is code 0 while English is language 0.
TEST(Language, IsoCodesAreAlphabeticalAndMappedByValue) {
  // English maps to the third code, not to the first.
  EXPECT_EQ(static_cast<int>(to_iso_639_3(Language::English)), 2);
  EXPECT_EQ(static_cast<int>(to_iso_639_3(Language::German)), 0);
  const char* alphabetical[] = {"deu", "ell", "eng", "fra", "ita", "rus", "spa", "ukr"};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(IsoCode639_3(static_cast<IsoCode639_3::Value>(i)).to_string(), alphabetical[i]);
}

// Display names match in any letter case, but only as a whole word: typos, trailing spaces, extra
// letters, ISO codes and native names all fail.
TEST(Language, ParsingDisplayNames) {
  struct Case {
    const char* text;
    std::optional<Language> expected;
  };
  const Case cases[] = {
      {"English", Language::English}, {"english", Language::English}, {"ENGLISH", Language::English},
      {"eNgLiSh", Language::English}, {"ukrainian", Language::Ukrainian}, {"GrEeK", Language::Greek},
      {"Englsh", std::nullopt},       {"", std::nullopt},               {"English ", std::nullopt},
      {"Deutsch", std::nullopt},      {"eng", std::nullopt},            {"Englishh", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Language::from_str(c.text);
    ASSERT_EQ(r.ok(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(*r, *c.expected);
    }
  }
}

// Only the exact upper-case form parses; any other case, a trailing space or a prefix fails.
TEST(Language, SerializedNamesAreCaseSensitive) {
  for (const char* text : {"English", "english", "ENGLISh", "ENGLISH ", "", "ENG"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Language::from_serialized(text).ok());
  }
  EXPECT_TRUE(Language::from_serialized("ENGLISH").ok());
}

TEST(Language, LetterData) {
  EXPECT_EQ(Language(Language::German).unique_letters(), U"ß");
  EXPECT_EQ(Language(Language::Spanish).unique_letters(), U"¿¡");
  EXPECT_EQ(Language(Language::Ukrainian).unique_letters(), U"ҐґЄєЇї");
  for (Language l : {Language::English, Language::French, Language::Greek, Language::Italian, Language::Russian})
    EXPECT_TRUE(l.unique_letters().empty()) << l.to_string();
}

// Keys are reduced by their GCD: "6/8" gives 3/4, "1024/4096" gives 1/4, and a zero numerator
// always gives 0/1. Both terms may reach 2^32 - 1, and leading zeros are accepted.
TEST(Fraction, ParsingAndReduction) {
  struct Case {
    const char* text;
    std::uint32_t numerator, denominator;
    double value;
  };
  const Case cases[] = {
      {"7915445/93616591", 7915445, 93616591, 7915445.0 / 93616591.0},
      {"6/8", 3, 4, 0.75},
      {"0/5", 0, 1, 0.0},
      {"0/1", 0, 1, 0.0},
      {"5/5", 1, 1, 1.0},
      {"1/1", 1, 1, 1.0},
      {"4294967295/4294967295", 1, 1, 1.0},
      {"4294967294/4294967295", 4294967294u, 4294967295u, 4294967294.0 / 4294967295.0},
      {"1024/4096", 1, 4, 0.25},
      {"21/49", 3, 7, 3.0 / 7.0},
      {"0007/0014", 1, 2, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = Fraction::from_str(c.text);
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->numerator, c.numerator);
    EXPECT_EQ(f->denominator, c.denominator);
    // Each expected value is written as the quotient of the reduced terms, so exact equality is
    // demanded of to_f64.
    EXPECT_EQ(f->to_f64(), c.value);
  }
  EXPECT_NEAR(Fraction::from_str("7915445/93616591")->to_f64(), 0.08455, 1e-5);
}

// Each key breaks one rule: a zero denominator, a missing or extra part, a sign, whitespace, a hex
// or decimal number, or a term above 2^32 - 1.
TEST(Fraction, RejectsMalformedKeys) {
  for (const char* text : {"1/0", "0/0", "1", "", "/", "1/2/3", "a/2", "-1/2", "+1/2", "1/-2", "4294967296/5",
                           "5/4294967296", "/5", "1/", " 1/2", "1/2 ", "1 /2", "0x1/2", "1.5/2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Fraction::from_str(text).ok());
  }
}

TEST(Fraction, BinaryGcdAgreesWithEuclid) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 20000; ++i) {
    // Shifting by i % 32 and by (i / 32) % 32 spreads the operands from full 32-bit values down to
    // 0 and 1, so zero operands occur as well.
    std::uint32_t a = any(rng) >> (i % 32), b = any(rng) >> ((i / 32) % 32);
    // Multiplying wraps modulo 2^32; it still leaves low zero bits shared by both operands.
    if (i % 7 == 0) a *= 64, b *= 32;  // shared powers of two
    ASSERT_EQ(binary_gcd(a, b), std::gcd(a, b)) << a << " " << b;
  }
  // As with std::gcd, gcd(0, 0) is 0 and gcd(0, n) is n.
  EXPECT_EQ(binary_gcd(0, 0), 0u);
  EXPECT_EQ(binary_gcd(0, 12), 12u);
}

}  // namespace
}  // namespace voxguess
