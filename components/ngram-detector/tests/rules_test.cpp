#include <gtest/gtest.h>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

using L = Language;

const LanguageDetector& detector() {
  static const LanguageDetector d = LanguageDetector::from(Language::all(), 0.0, false, false);
  return d;
}

TEST(LanguageDetector, RuleDataFromItsLanguages) {
  EXPECT_EQ(detector().unique_letter_languages(), (LanguageSet{L::German, L::Spanish, L::Ukrainian}));
  ASSERT_EQ(detector().single_language_alphabets().size(), 1u);
  EXPECT_EQ(detector().single_language_alphabets().at(Alphabet::Greek), L::Greek);

  auto small = LanguageDetector::from({L::English, L::Russian}, 0.0, false, false);
  EXPECT_TRUE(small.unique_letter_languages().empty());
  EXPECT_TRUE(small.single_language_alphabets().empty());
}

TEST(DetectLanguageWithRules, Cases) {
  struct Case {
    const char* text;
    LanguageSet candidates;
    std::optional<Language> expected;
  };
  const LanguageSet all = Language::all();
  const Case cases[] = {
      {"Straße", all, L::German},
      {"καλημέρα κόσμε", all, L::Greek},
      {"ціна", all, std::nullopt},              // "і" is not a Ukrainian unique letter
      {"їжак hello world", all, std::nullopt},  // undetermined 2 >= 1.5 is kept and wins
      {"їжак", all, L::Ukrainian},
      {"straße їжак", all, std::nullopt},  // German 1, Ukrainian 1: a tie
      {"straße straße hello", all, L::German},  // undetermined 1 < 1.5 is dropped
      {"ßїї", all, L::Ukrainian},                // Ukrainian 2 beats German 1 inside one word
      {"ßї", all, std::nullopt},                 // 1 against 1 inside the word: undetermined
      {"Straße", {L::English, L::French}, std::nullopt},
      {"καλημέρα", {L::English}, std::nullopt},
      {"¿Qué tal?", all, std::nullopt},  // ¿ is punctuation, never part of a word
      {"hello world", all, std::nullopt},
      {"", all, std::nullopt},
      {"καλημέρα hello", all, std::nullopt},  // Greek 1, undetermined 1 (kept: 1 >= 1): tie
      {"καλημέρα καλημέρα hello", all, L::Greek},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector().detect_language_with_rules(split_text_into_words(c.text), c.candidates), c.expected);
  }
}

TEST(FilterLanguagesByRules, Cases) {
  struct Case {
    const char* text;
    LanguageSet candidates;
    LanguageSet expected;
  };
  const LanguageSet all = Language::all();
  const LanguageSet latin{L::English, L::French, L::German, L::Italian, L::Spanish};
  const Case cases[] = {
      {"ñandú niño", all, {L::Spanish}},
      {"très bien", all, {L::French, L::Italian}},
      {"è più", all, {L::French, L::Italian}},  // è and ù count for both
      {"hello καλημέρα", all, all},                     // equal script counts
      {"привет мир", {L::English, L::German}, {}},
      {"привет мир", all, {L::Russian, L::Ukrainian}},
      {"ціна хліб", all, {L::Ukrainian}},
      {"hello world", all, latin},
      {"", all, all},
      {"abc日本", all, all},                            // no script matches the mixed word
      {"hello world καλημέρα", all, latin},             // Latin dominates
      {"très bien", {L::French, L::English}, {L::French}},
      {"très bien merci beaucoup pour", all, latin},    // 2 < 2.5 words: no subset
      {"fête", {L::Italian, L::Spanish}, {L::Italian, L::Spanish}},  // French not a candidate
      {"lèù a b", all, {L::French, L::Italian}},  // è and ù in one word add 2: 2 >= 1.5
      {"lèè a b", all, latin},                    // a letter twice in a word adds 1: 1 < 1.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector().filter_languages_by_rules(split_text_into_words(c.text), c.candidates), c.expected);
  }
}

}  // namespace
}  // namespace voxguess
