// Scoring and span building on small hand-made models, so that every score is
// known exactly. The models are put into the process-wide caches before any
// detection, which then never loads the shipped ones for these languages;
// hence a binary of its own, with Latin-script texts only.
#include <gtest/gtest.h>

#include <string>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

namespace voxguess {

void PrintTo(const LanguageSpan& s, std::ostream* os) {
  *os << "[" << s.start_index << ", " << s.end_index << ") " << s.token_count << " " << s.language.to_string();
}

namespace {

using L = Language;

// English knows a, b, c (3/10 each) and e (1/2); French a (2/5) and f (1/2);
// Italian i (1/2); German and Spanish know nothing. No model of a higher
// order knows anything, so every n-gram backs off to its first letter.
class HandMadeModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::pair<Language, const char*> unigrams[] = {
        {L::English, R"({"3/10":"a b c","1/2":"e"})"},
        {L::French, R"({"2/5":"a","1/2":"f"})"},
        {L::Italian, R"({"1/2":"i"})"},
        {L::German, "{}"},
        {L::Spanish, "{}"},
    };
    for (const auto& [language, ngrams] : unigrams) {
      const std::string head = "{\"language\":\"" + std::string(language.serialized_name()) + "\",\"ngrams\":";
      LanguageModelCache::of_order(1).write().put(language, TrainingDataLanguageModel::from_json(head + ngrams + "}"));
      for (std::size_t k = 2; k <= 5; ++k)
        LanguageModelCache::of_order(k).write().put(language, TrainingDataLanguageModel::from_json(head + "{}}"));
    }
  }
  static const LanguageDetector& detector() {
    static const LanguageDetector d = LanguageDetectorBuilder::from_all_languages().build();
    return d;
  }
};

TEST_F(HandMadeModels, EqualScoresGiveNoneAlthoughTheEarlierLanguageSortsFirst) {
  // English and French each know one letter of the text, with the same
  // probability, at every order: identical scores, confidences 0.5 and 0.5.
  EXPECT_EQ(detector().detect_language_from_languages("eeee ffff", {L::English, L::French}), std::nullopt);
  // One logarithm less for French (no fourgram of "fff"): a clear lead.
  EXPECT_EQ(detector().detect_language_from_languages("eeee fff", {L::English, L::French}), L::French);
  EXPECT_EQ(detector().detect_language_from_languages("eee ffff", {L::English, L::French}), L::English);
  // A single candidate wins without a score.
  EXPECT_EQ(detector().detect_language_from_languages("ffff", {L::Italian}), L::Italian);
}

TEST_F(HandMadeModels, UnigramDivisionBelow120LettersAndTrigramsAloneFrom120) {
  // 40 × "abc" = 120 letters: order 3 alone, abc → ab → a.
  //   English ln 0.3 < French ln 0.4 → French.
  // 39 × "abc" + "ab" = 119 letters: orders 1 … 5, divided by the known unigrams.
  //   English 6 ln 0.3 / 3 = -2.41 > French 3 ln 0.4 / 1 = -2.75 → English
  //   (undivided, French would win: -7.22 against -2.75).
  std::string text;
  for (int i = 0; i < 40; ++i) text += i ? " abc" : "abc";
  std::size_t letters = 0;
  for (const auto& w : split_text_into_words(text)) letters += char_count(w);
  ASSERT_EQ(letters, 120u);
  EXPECT_EQ(detector().detect_language_from_languages(text, {L::English, L::French}), L::French);
  text.pop_back();
  EXPECT_EQ(detector().detect_language_from_languages(text, {L::English, L::French}), L::English);
}

TEST_F(HandMadeModels, SingleTokenSpansMergeLeftAndTheFirstOneRight) {
  struct Case {
    const char* text;
    std::vector<LanguageSpan> spans;
  };
  const Case cases[] = {
      // A single-token span in the middle goes into its left neighbour.
      {"eeeee eeeee fffff iiiii iiiii", {{0, 18, 2, L::English}, {18, 29, 2, L::Italian}}},
      // The first span, of a single token, goes into the one on its right.
      {"fffff eeeee eeeee iiiii iiiii", {{0, 18, 2, L::English}, {18, 29, 2, L::Italian}}},
      // After the single-token merge, neighbours of one language become one span.
      {"eeeee eeeee fffff eeeee eeeee", {{0, 29, 2, L::English}}},
      // The last span is a single token too: it goes left.
      {"eeeee eeeee iiiii iiiii fffff", {{0, 12, 2, L::English}, {12, 29, 2, L::Italian}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector().detect_multiple_languages_of(c.text), c.spans);
  }
}

TEST_F(HandMadeModels, UndeterminedFirstTokenGivesNoSpan) {
  // "zzzzz" is known to no language: the census finds English and French
  // from the other tokens, and the walk never opens a span.
  EXPECT_TRUE(detector().detect_multiple_languages_of("zzzzz eeeee eeeee fffff fffff").empty());
  // An undetermined token later on joins the span in progress.
  EXPECT_EQ(detector().detect_multiple_languages_of("eeeee eeeee zzzzz fffff fffff"),
            (std::vector<LanguageSpan>{{0, 18, 3, L::English}, {18, 29, 2, L::French}}));
}

}  // namespace
}  // namespace voxguess
