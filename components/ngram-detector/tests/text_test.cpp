/*
 * Pins the text layer's behaviour with table-driven cases: how split_text_into_words lowercases
 * and cuts mixed-script text, each Alphabet's set size and membership, the one single-language
 * alphabet, and the constant patterns and letter-to-language table. Each loop wraps its check in
 * SCOPED_TRACE so a failure names its input.
 */
#include <gtest/gtest.h>

#include "voxguess/alphabet.hpp"
#include "voxguess/constant.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

// Digits, punctuation, apostrophes, hyphens and underscores separate words; a word starting with
// Han, kana or Hangul is cut into single characters, while one starting in Latin keeps trailing
// Han attached.
TEST(SplitTextIntoWords, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"Hello, WORLD 42!", {"hello", "world"}},
      {"ΟΔΟΣ", {"οδος"}},  // final sigma
      {"ΟΔΟΣ ΣΑΣ.", {"οδος", "σας"}},
      {"ΣΟΦΟΣ", {"σοφος"}},
      {"日本語", {"日", "本", "語"}},
      {"abc日本", {"abc日本"}},
      {"日本abc", {"日", "本", "abc"}},
      {"テスト", {"テ", "ス", "ト"}},
      {"한국", {"한", "국"}},
      {"Straße", {"straße"}},
      {"ĲSSEL", {"ĳssel"}},
      {"l'homme co-op", {"l", "homme", "co", "op"}},
      {"ПРИВЕТ, Мир", {"привет", "мир"}},
      {"a1b_c", {"a", "b", "c"}},
      {"", {}},
      {"12345 !!! ...", {}},
      {"  \t\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_text_into_words(c.text), c.words);
  }
}

// A word cut inside a character would not re-split to exactly itself, so each word must come back
// as a one-element vector of itself.
TEST(SplitTextIntoWords, NeverCutsInsideAMultiByteCharacter) {
  // Mixed scripts, combining marks and symbols; every word must be valid
  // UTF-8 that re-splits to itself.
  const std::string text = "Ελληνικά: «ΚΑΛΗΜΕΡΑ»! Україна — їжак; café 👍 ǅemal Ǆ";
  for (const std::string& w : split_text_into_words(text)) {
    EXPECT_EQ(split_text_into_words(w), std::vector<std::string>{w});
  }
}

// Exact counts tie the test to the Unicode data the sets are built from.
TEST(Alphabet, SetSizesPinTheUnicodeVersion) {
  struct Case {
    Alphabet alphabet;
    std::size_t size;
  };
  const Case cases[] = {
      {Alphabet::Arabic, 1368}, {Alphabet::Armenian, 96}, {Alphabet::Bengali, 96},   {Alphabet::Cyrillic, 506},
      {Alphabet::Devanagari, 164}, {Alphabet::Georgian, 173}, {Alphabet::Greek, 518}, {Alphabet::Gujarati, 91},
      {Alphabet::Gurmukhi, 80},  {Alphabet::Han, 98408},   {Alphabet::Hangul, 11739}, {Alphabet::Hebrew, 134},
      {Alphabet::Hiragana, 381}, {Alphabet::Katakana, 321}, {Alphabet::Latin, 1481},  {Alphabet::Tamil, 123},
      {Alphabet::Telugu, 100},   {Alphabet::Thai, 86},
  };
  // Stops early if an alphabet is added or removed without a matching row.
  ASSERT_EQ(std::size(cases), Alphabet::kCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alphabet.to_string()));
    EXPECT_EQ(c.alphabet.char_set().size(), c.size);
  }
  // The union's size is the sum of the two sizes, so Latin and Greek share no character.
  EXPECT_EQ(CharSet::from_char_classes({"Latin", "Greek"}).size(), 1481u + 518u);
}

TEST(Alphabet, Membership) {
  struct Case {
    Alphabet alphabet;
    const char* text;
    bool matches;
  };
  // An empty text matches, and one digit or lookalike letter from another script makes the whole
  // text fail.
  const Case cases[] = {
      {Alphabet::Greek, "καλημέρα", true}, {Alphabet::Greek, "", true},          {Alphabet::Latin, "straße", true},
      {Alphabet::Latin, "abc日", false},    {Alphabet::Han, "日本語", true},        {Alphabet::Cyrillic, "їжак", true},
      {Alphabet::Cyrillic, "пpивет", false},  // the second letter is a Latin p
      {Alphabet::Latin, "a1", false},       {Alphabet::Hiragana, "ひらがな", true}, {Alphabet::Katakana, "ひ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.alphabet.matches(c.text), c.matches);
  }
  EXPECT_TRUE(Alphabet(Alphabet::Latin).matches_char(U'ß'));
  EXPECT_FALSE(Alphabet(Alphabet::Latin).matches_char(U'1'));
  EXPECT_FALSE(Alphabet(Alphabet::Latin).matches_char(U'\u0301'));  // combining acute: script Inherited
}

TEST(Alphabet, OnlyGreekHasASingleLanguage) {
  auto single = Alphabet::all_supporting_single_language();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single.begin()->first, Alphabet::Greek);
  EXPECT_EQ(single.begin()->second, Language::Greek);
}

// An unknown script name aborts the process with this message.
TEST(AlphabetDeathTest, UnknownScriptNameIsFatal) {
  EXPECT_DEATH(CharSet::from_char_classes({"Klingon"}), "unknown Unicode script");
}

TEST(Constant, PatternsAndMapping) {
  EXPECT_EQ(std::string_view(constant::kLettersPattern).size(), 51u);
  EXPECT_EQ(std::string_view(constant::kTokensWithOptionalWhitespacePattern).size(), 78u);
  const auto& mapping = *constant::CHARS_TO_LANGUAGES_MAPPING;
  ASSERT_EQ(mapping.size(), 8u);
  // Linear search for an exact letter string; a missing entry records a non-fatal failure and
  // returns an empty set that fails the comparison after it.
  auto find = [&](std::u32string_view letters) -> LanguageSet {
    for (const auto& [l, langs] : mapping)
      if (l == letters) return langs;
    ADD_FAILURE() << "no entry";
    return {};
  };
  EXPECT_EQ(find(U"ÈèÙù"), (LanguageSet{Language::French, Language::Italian}));
  EXPECT_EQ(find(U"\u0406\u0456"), LanguageSet{Language::Ukrainian});
  EXPECT_EQ(find(U"Ññ"), LanguageSet{Language::Spanish});
  EXPECT_EQ(find(U"Ìì"), LanguageSet{Language::Italian});
}

}  // namespace
}  // namespace voxguess
