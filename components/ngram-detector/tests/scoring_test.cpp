// The tests of this binary run in the order written: the first ones check
// which models the process-wide caches hold, so nothing may load before them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

namespace voxguess {

// Lets gtest print a span as "[start, end) tokens language" in failure messages. It sits in
// namespace voxguess so that argument-dependent lookup finds it.
void PrintTo(const LanguageSpan& s, std::ostream* os) {
  *os << "[" << s.start_index << ", " << s.end_index << ") " << s.token_count << " " << s.language.to_string();
}

namespace {

using L = Language;

// The detector is built on the first call, inside the first test, so that test's empty-cache check
// also covers building it.
const LanguageDetector& detector() {
  static const LanguageDetector d = LanguageDetectorBuilder::from_all_languages().build();
  return d;
}

// The languages whose model of the given order is in the process-wide cache.
LanguageSet cached(std::size_t order) {
  LanguageSet s;
  for (Language l : Language::all())
    if (LanguageModelCache::of_order(order).contains(l)) s.insert(l);
  return s;
}

// Counts code points of the words only, so spaces, digits and punctuation add nothing; this is the
// count the 120-letter tests rely on.
std::size_t letters(std::string_view text) {
  std::size_t n = 0;
  for (const auto& w : split_text_into_words(text)) n += char_count(w);
  return n;
}

TEST(Detection, RulesAndEmptyTextsLoadNoModel) {
  struct Case {
    const char* text;
    std::optional<Language> expected;
  };
  // Empty text, digits and punctuation give no words. The other texts are settled by unique
  // letters, the Greek alphabet, or letters only Spanish has among the candidates.
  const Case cases[] = {
      {"", std::nullopt}, {"12345", std::nullopt}, {"!!!", std::nullopt}, {"Straße", L::German},
      {"καλημέρα", L::Greek}, {"їжак", L::Ukrainian}, {"ñandú niño", L::Spanish},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector().detect_language_from_languages(c.text, Language::all()), c.expected);
  }
  // No cache of any order received an entry.
  for (std::size_t k = 1; k <= 5; ++k) EXPECT_TRUE(cached(k).empty()) << "order " << k;
}

// Filtering by script leaves only Russian and Ukrainian, so only their models are loaded, and at
// all five orders, since the text is under 120 letters.
TEST(Detection, CyrillicTextLoadsOnlyRussianAndUkrainianModels) {
  const char* text = "Это короткое предложение на русском языке";
  ASSERT_LT(letters(text), 120u);
  EXPECT_EQ(detector().detect_language_from_languages(text, Language::all()), L::Russian);
  for (std::size_t k = 1; k <= 5; ++k) EXPECT_EQ(cached(k), (LanguageSet{L::Russian, L::Ukrainian})) << "order " << k;
}

TEST(Detection, From120LettersOnlyTrigramsAndTheirBackOffAreUsed) {
  // Exactly 120 letters of English; the same text less one letter has 119.
  std::string text =
      "The quick brown fox jumps over the lazy dog while the other animals of the farm watch "
      "in silence and wonder about it tonight while the birds sing loudly in the old trees";
  while (letters(text) > 120) text.pop_back();
  ASSERT_EQ(letters(text), 120u);
  EXPECT_EQ(detector().detect_language_from_languages(text, Language::all()), L::English);
  const LanguageSet latin{L::English, L::French, L::German, L::Italian, L::Spanish};
  // At 120 letters the fourth and fifth orders stay unloaded, while the trigram and unigram models
  // of every Latin-script language are present.
  for (Language l : latin) {
    EXPECT_TRUE(LanguageModelCache::of_order(3).contains(l));
    EXPECT_TRUE(LanguageModelCache::of_order(1).contains(l));
    EXPECT_FALSE(LanguageModelCache::of_order(4).contains(l));
    EXPECT_FALSE(LanguageModelCache::of_order(5).contains(l));
  }
  std::string shorter = text;
  shorter.pop_back();
  ASSERT_EQ(letters(shorter), 119u);
  // One letter fewer brings the text under the limit, so all five orders are used and the fourth
  // and fifth are now loaded.
  EXPECT_EQ(detector().detect_language_from_languages(shorter, Language::all()), L::English);
  for (Language l : latin) {
    EXPECT_TRUE(LanguageModelCache::of_order(4).contains(l));
    EXPECT_TRUE(LanguageModelCache::of_order(5).contains(l));
  }
}

TEST(Detection, SentencesOfEachLanguage) {
  struct Case {
    const char* text;
    Language expected;
  };
  const Case cases[] = {
      {"Please open the file and save your changes before closing the window", L::English},
      {"Veuillez ouvrir le fichier et enregistrer vos modifications avant de fermer", L::French},
      {"Bitte öffnen Sie die Datei und speichern Sie Ihre Änderungen vor dem Schließen", L::German},
      {"Παρακαλώ ανοίξτε το αρχείο και αποθηκεύστε τις αλλαγές σας", L::Greek},
      {"Per favore apri il file e salva le modifiche prima di chiudere la finestra", L::Italian},
      {"Пожалуйста, откройте файл и сохраните изменения перед закрытием окна", L::Russian},
      {"Por favor abra el archivo y guarde los cambios antes de cerrar la ventana", L::Spanish},
      {"Будь ласка, відкрийте файл і збережіть зміни перед закриттям вікна", L::Ukrainian},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detector().detect_language_from_languages(c.text, Language::all()), c.expected);
  }
}

TEST(Detection, CandidatesLimitTheAnswer) {
  const char* spanish = "Por favor abra el archivo y guarde los cambios antes de cerrar la ventana";
  // The second run uses the models cached by the first and must still not answer Spanish, which is
  // not a candidate.
  for (int i = 0; i < 2; ++i) {
    auto found = detector().detect_language_from_languages(spanish, {L::French, L::Italian});
    EXPECT_NE(found, std::optional<Language>(L::Spanish));
  }
  // A single candidate is the answer whatever the text.
  for (const char* text : {"", "12345", "καλημέρα", "hello"})
    EXPECT_EQ(detector().detect_language_from_languages(text, {L::English}), L::English) << text;
  // An empty candidate set gives no answer.
  EXPECT_EQ(detector().detect_language_from_languages("hello", {}), std::nullopt);
  // Nothing known to either candidate: both stay at 0.0, the two are equal → none.
  EXPECT_EQ(detector().detect_language_from_languages("日本語", {L::English, L::French}), std::nullopt);
  // Digits give no words, so there is nothing to decide between the two candidates.
  EXPECT_EQ(detector().detect_language_from_languages("42", {L::English, L::French}), std::nullopt);
}

TEST(Detection, ConcurrentDetectionsAgree) {
  const char* texts[] = {"Это короткое предложение", "Una frase corta", "Ein kurzer Satz", "A short sentence"};
  std::vector<std::optional<Language>> expected;
  // The expected answers are computed sequentially first, which also loads every model the threads
  // will need.
  for (const char* t : texts) expected.push_back(detector().detect_language_from_languages(t, Language::all()));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < 50; ++r) {
        // Offsetting by the thread number makes the threads start on different texts and keep
        // interleaving them.
        std::size_t k = static_cast<std::size_t>(i + r) % std::size(texts);
        if (detector().detect_language_from_languages(texts[k], Language::all()) != expected[k]) ++mismatches;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// NgramRefRange yields the n-gram and then each shorter prefix, dropping one whole code point at a
// time even when it spans four bytes, with char_count kept in step.
TEST(NgramRefRange, YieldsEverShorterPrefixes) {
  struct Case {
    const char* ngram;
    std::size_t chars;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"abc", 3, {"abc", "ab", "a"}},
      {"жωé語𝔸", 5, {"жωé語𝔸", "жωé語", "жωé", "жω", "ж"}},
      {"q", 1, {"q"}},
  };
  for (const auto& c : cases) {
    NgramRefRange range(NgramRef{c.ngram, c.chars});
    std::vector<std::string> got;
    while (auto p = range.next()) {
      got.emplace_back(p->value);
      EXPECT_EQ(p->char_count, char_count(p->value));
    }
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(TestDataLanguageModel, DistinctNgramsOfWordsLongEnough) {
  const std::vector<std::string> words{"abab", "ab", "a", "ωω"};
  // Order 2 takes every 2-character window of each word at least 2 long. "abab" gives ab, ba, ab,
  // and the duplicate collapses; "ab" adds nothing new, "a" is too short, and "ωω" gives one. Each
  // entry holds the n-gram and its 1-character prefix.
  auto model = TestDataLanguageModel::from(words, 2);
  std::vector<std::string> firsts;
  for (const auto& pieces : model.ngrams) {
    firsts.emplace_back(pieces.front().value);
    EXPECT_EQ(pieces.size(), 2u);
  }
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::string>{"ab", "ba", "ωω"}));
  // No word reaches five characters, so order 5 yields nothing. Orders outside 1..5 are fatal.
  EXPECT_TRUE(TestDataLanguageModel::from(words, 5).ngrams.empty());
  EXPECT_DEATH(TestDataLanguageModel::from(words, 0), "ngram length 0");
  EXPECT_DEATH(TestDataLanguageModel::from(words, 6), "ngram length 6");
}

TEST(Scoring, SumDividesByUnigramCountsAndSkipsZeroSums) {
  std::vector<PerLanguage<double>> maps(2);
  maps[0][L::English] = -4.0;
  maps[1][L::English] = -2.0;
  maps[0][L::French] = -3.0;  // French has no unigram count: no division
  PerLanguage<std::uint32_t> counts;
  counts[L::English] = 3;
  const LanguageSet filtered{L::English, L::French, L::German};
  // English sums -4 + -2 = -6, divided by its unigram count 3 gives -2, then e^-2. French has no
  // count, so it gets e^-3. German has no entries and sums to 0.0.
  auto summed = LanguageDetector::sum_up_probabilities(maps, counts, filtered);
  EXPECT_EQ(summed[L::English], std::exp(-6.0 / 3.0));
  EXPECT_EQ(summed[L::French], std::exp(-3.0));
  EXPECT_FALSE(summed[L::German].has_value());  // a sum of 0.0 is left out
  // Without unigram counts nothing is divided, and English gets e^-6.
  auto undivided = LanguageDetector::sum_up_probabilities(maps, std::nullopt, filtered);
  EXPECT_EQ(undivided[L::English], std::exp(-6.0));
}

TEST(Scoring, ConfidenceValuesAndTheirOrder) {
  ConfidenceValues values{{L::Italian, 0.0}, {L::French, 0.0}, {L::German, 0.0}};
  PerLanguage<double> summed;
  summed[L::Italian] = 0.25;
  summed[L::French] = 0.25;
  // Each language gets its share of the summed total: 0.25 / 0.5 = 0.5 for Italian and French.
  // German has no sum and keeps 0.0.
  LanguageDetector::compute_confidence_values(values, {}, summed);
  // The comparator puts higher confidence first and breaks ties by language order, so French comes
  // before Italian.
  std::stable_sort(values.begin(), values.end(), confidence_values_comparator);
  // Equal confidences: the earlier language first.
  EXPECT_EQ(values, (ConfidenceValues{{L::French, 0.5}, {L::Italian, 0.5}, {L::German, 0.0}}));

  // Every e^s underflowed to 0.0: the best first-order sum alone gets 1.0.
  ConfidenceValues under{{L::English, 0.0}, {L::French, 0.0}};
  PerLanguage<double> zeros;
  zeros[L::English] = 0.0;
  zeros[L::French] = 0.0;
  std::vector<PerLanguage<double>> first(1);
  first[0][L::English] = -900.0;
  first[0][L::French] = -800.0;
  // -800 beats -900, so French gets 1.0 and English stays 0.0.
  LanguageDetector::compute_confidence_values(under, first, zeros);
  EXPECT_EQ(under, (ConfidenceValues{{L::English, 0.0}, {L::French, 1.0}}));

  ConfidenceValues unchanged{{L::English, 0.5}};
  // Updating a language absent from the list leaves the list unchanged.
  update_confidence_values(unchanged, L::Greek, 1.0);
  EXPECT_EQ(unchanged, (ConfidenceValues{{L::English, 0.5}}));
}

TEST(MultipleLanguages, NothingToDetect) {
  // Texts without words give no spans at all.
  for (const char* text : {"", "123 456", "!!! ...", "  "})
    EXPECT_TRUE(detector().detect_multiple_languages_of(text).empty()) << text;
}

// When the whole text is one language, the span ends at the character count, unlike the byte
// bounds of the mixed texts below.
TEST(MultipleLanguages, OneLanguageIsOneSpanCountedInCharacters) {
  // 15 characters, 17 bytes.
  EXPECT_EQ(detector().detect_multiple_languages_of("Straße ist groß"),
            (std::vector<LanguageSpan>{{0, 15, 3, L::German}}));
  const std::string greek = "Καλημέρα σε όλους τους φίλους μας";
  EXPECT_EQ(detector().detect_multiple_languages_of(greek),
            (std::vector<LanguageSpan>{{0, char_count(greek), 6, L::Greek}}));
}

TEST(MultipleLanguages, MixedTextBoundsAreBytes) {
  const std::string text = "Καλημέρα φίλε μου, τι κάνεις; the weather is really nice";
  const auto spans = detector().detect_multiple_languages_of(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].language, L::Greek);
  EXPECT_EQ(spans[0].start_index, 0u);
  // "the" is the 31st character but starts at byte 53: two bytes per Greek letter.
  EXPECT_EQ(spans[0].end_index, 53u);
  EXPECT_EQ(text.find("the"), 53u);
  EXPECT_EQ(spans[1].language, L::English);
  // The second span starts where the first ends and runs to the byte length of the text.
  EXPECT_EQ(spans[1].start_index, 53u);
  EXPECT_EQ(spans[1].end_index, text.size());
}

TEST(MultipleLanguages, SingleTokenSpansMerge) {
  // Two tokens of different languages: both spans hold one token; the second
  // merges into the first, and merging stops with one span left.
  auto two = detector().detect_multiple_languages_of("Straße hello");
  // 13 is the byte length: "Straße" takes 7 bytes, plus the space and "hello". The merged span
  // keeps the first span's token count of 1.
  EXPECT_EQ(two, (std::vector<LanguageSpan>{{0, 13, 1, L::German}}));
  // Three single-token spans of different languages end as the first one.
  const std::string three = "Straße hello привет";
  // All three single-token spans end up in the first, German span.
  auto merged = detector().detect_multiple_languages_of(three);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].language, L::German);
  EXPECT_EQ(merged[0].start_index, 0u);
  EXPECT_EQ(merged[0].end_index, three.size());
}

TEST(MultipleLanguages, UndeterminedFirstTokenGivesNothing) {
  // Han is the script of none of the languages found, so the first token
  // has no language and no span is ever opened.
  EXPECT_TRUE(detector()
                  .detect_multiple_languages_of("日本 Straße und Grüße aus München. Hello my friends from London")
                  .empty());
}

TEST(MultipleLanguages, NeighboursDifferAfterMerging) {
  const std::string text =
      "Guten Morgen, wie geht es Ihnen heute? Good morning, how are you today my friend? "
      "Buenos días, ¿cómo estás hoy mi amigo? Доброе утро, как у вас дела сегодня?";
  const auto spans = detector().detect_multiple_languages_of(text);
  // After merging, neighbouring spans differ in language, share their boundaries, and together
  // cover the whole text in bytes.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].language, L::German);
  EXPECT_EQ(spans[1].language, L::English);
  EXPECT_EQ(spans[2].language, L::Spanish);
  EXPECT_EQ(spans[3].language, L::Russian);
  EXPECT_EQ(spans[1].start_index, text.find("Good"));
  EXPECT_EQ(spans.front().start_index, 0u);
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_NE(spans[i].language, spans[i - 1].language);
    EXPECT_EQ(spans[i].start_index, spans[i - 1].end_index);
  }
  EXPECT_EQ(spans.back().end_index, text.size());
}

TEST(MergeAdjacentResults, LeftNeighbourOrRightForTheFirst) {
  auto span = [](std::size_t s, std::size_t e, Language l) { return LanguageSpan{s, e, 1, l}; };
  std::vector<LanguageSpan> spans{span(0, 5, L::German), span(5, 9, L::English), span(9, 14, L::French)};
  // Position 1 merges into its left neighbour, which takes its end: German(0, 5) becomes German(0,
  // 9). Position 0 instead gives its start to the span on its right: French(9, 14) becomes
  // French(0, 14).
  merge_adjacent_results(spans, {1});
  EXPECT_EQ(spans, (std::vector<LanguageSpan>{span(0, 9, L::German), span(9, 14, L::French)}));
  merge_adjacent_results(spans, {0});
  EXPECT_EQ(spans, (std::vector<LanguageSpan>{span(0, 14, L::French)}));
  std::vector<LanguageSpan> four{span(0, 1, L::German), span(1, 2, L::English), span(2, 3, L::French),
                                 span(3, 4, L::Italian)};
  // Unsorted on purpose: 3 into 2, then 2 into 1, then 0 hands its start to 1.
  merge_adjacent_results(four, {2, 0, 3});
  EXPECT_EQ(four, (std::vector<LanguageSpan>{span(0, 4, L::English)}));
  // Stops with one span left although positions remain.
  std::vector<LanguageSpan> pair{span(0, 3, L::Greek), span(3, 6, L::English)};
  // Position 1 merges into Greek first; then only one span is left, so position 0 is never
  // handled.
  merge_adjacent_results(pair, {0, 1});
  EXPECT_EQ(pair, (std::vector<LanguageSpan>{span(0, 6, L::Greek)}));
}

// Last: it fills every cache.
TEST(Detection, PreloadingLoadsEveryModel) {
  // With its third argument true, construction alone loads all eight languages at all five orders,
  // with no detection run.
  auto preloading = LanguageDetector::from(Language::all(), 0.0, true, false);
  for (std::size_t k = 1; k <= 5; ++k) EXPECT_EQ(cached(k), Language::all()) << "order " << k;
}

}  // namespace
}  // namespace voxguess
