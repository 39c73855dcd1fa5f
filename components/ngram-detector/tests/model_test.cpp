/*
 * Tests the model layer below the detector. The n-gram probability map is checked against
 * std::unordered_map, and model JSON is parsed into reduced fractions and space-separated n-grams,
 * including failure on malformed input. It also checks the embedded file table and the content
 * rules every shipped model must satisfy. Finally it fills one process-wide model cache from eight
 * threads at once to check that a single equal entry results.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "voxguess/detector.hpp"
#include "voxguess/embedded.hpp"
#include "voxguess/json.hpp"
#include "voxguess/model.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

TEST(NgramProbabilityMap, AgreesWithAStandardMap) {
  // Keys of 1 to 5 characters of 1 to 4 bytes each, plus keys longer than
  // the inline limit; many enough to force several rehashes.
  const std::vector<std::string> alphabet{"a", "b", "é", "ж", "ω", "語", "𝔸", "z"};
  std::mt19937 rng(11);
  std::unordered_map<std::string, double> reference;
  NgramProbabilityMap map;
  for (int i = 0; i < 50000; ++i) {
    std::string key;
    // Lengths run from 1 to 5 characters, and from 1 to 9 on every tenth key, to pass the inline
    // limit.
    std::size_t len = 1 + rng() % (i % 10 == 0 ? 9 : 5);
    for (std::size_t k = 0; k < len; ++k) key += alphabet[rng() % alphabet.size()];
    // A value in [0, 1) taken from one 32-bit draw.
    double v = static_cast<double>(rng()) / 4294967296.0;
    reference[key] = v;
    // Repeated keys are frequent, so the size and value checks below hold only if a second insert
    // replaces the stored value instead of adding an entry.
    map.insert(key, v);
  }
  EXPECT_EQ(map.size(), reference.size());
  for (const auto& [k, v] : reference) {
    const double* p = map.find(k);
    ASSERT_NE(p, nullptr) << k;
    EXPECT_EQ(*p, v);
  }
  // The absent keys include the empty key and long keys that share a prefix with stored ones.
  for (const char* absent : {"", "q", "aaaaaaq", "𝔸𝔸𝔸𝔸𝔸𝔸q"}) EXPECT_EQ(map.find(absent), nullptr) << absent;
  std::size_t visited = 0;
  // for_each visits each entry once, with a value equal to the reference's.
  map.for_each([&](std::string_view k, double v) {
    ++visited;
    EXPECT_EQ(reference.at(std::string(k)), v);
  });
  EXPECT_EQ(visited, reference.size());
}

TEST(TrainingDataLanguageModel, FromJson) {
  // Members in either order, escapes, a key that is not in lowest terms.
  const char* json =
      R"({ "ngrams" : { "1/3" : "ab c\u00e9", "6/8": "\ud835\udd38z", "1/1":"q" } , "language" : "FRENCH" })";
  auto model = TrainingDataLanguageModel::from_json(json);
  // The "1/3" value holds two n-grams, so three keys yield four n-grams. The escaped surrogate
  // pair decodes to one character.
  EXPECT_EQ(model.ngrams.size(), 4u);
  EXPECT_EQ(model.get("ab"), 1.0 / 3.0);
  EXPECT_EQ(model.get("cé"), 1.0 / 3.0);
  EXPECT_EQ(model.get("𝔸z"), 0.75);
  EXPECT_EQ(model.get("q"), 1.0);
  // An n-gram the model does not know gets 0.0.
  EXPECT_EQ(model.get("zz"), 0.0);

  auto parsed = parse_json_language_model(json);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->language, Language::French);
  // parse_json_language_model keeps one space-separated string per reduced fraction. The smallest
  // fraction, 1/3, comes first.
  ASSERT_EQ(parsed->ngrams.size(), 3u);
  EXPECT_EQ(parsed->ngrams.begin()->first, (Fraction{1, 3}));
  EXPECT_EQ(parsed->ngrams.at(Fraction{3, 4}), "𝔸z");
}

TEST(TrainingDataLanguageModel, RejectsMalformedModels) {
  // Each input breaks one rule: a missing, duplicated or extra member; a display-cased language; a
  // zero denominator or bad key; a non-string value; trailing text or a comma; a bad escape or
  // lone low surrogate; truncation; or a wrong top-level type or empty input.
  const char* cases[] = {
      R"({"language":"ENGLISH"})",
      R"({"ngrams":{}})",
      R"({"language":"ENGLISH","language":"ENGLISH","ngrams":{}})",
      R"({"language":"ENGLISH","ngrams":{},"ngrams":{}})",
      R"({"language":"English","ngrams":{}})",
      R"({"language":"ENGLISH","ngrams":{"1/0":"a"}})",
      R"({"language":"ENGLISH","ngrams":{"1-2":"a"}})",
      R"({"language":"ENGLISH","ngrams":{"1/2":3}})",
      R"({"language":"ENGLISH","ngrams":{"1/2":"a"}} x)",
      R"({"language":"ENGLISH","ngrams":{"1/2":"a",}})",
      R"({"language":"ENGLISH","ngrams":{"1/2":"a\x"}})",
      R"({"language":"ENGLISH","ngrams":{"1/2":"\udc00"}})",
      R"({"language":"ENGLISH","ngrams":{"1/2":"a")",
      R"({"language":"ENGLISH","ngrams":[],"extra":1})",
      R"([])",
      "",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(parse_model_json(json, [](Fraction, std::string_view) {}).ok());
  }
  // from_json does not return an error: a malformed model ends the process with a message naming
  // the zero denominator.
  EXPECT_DEATH(TrainingDataLanguageModel::from_json(R"({"language":"ENGLISH","ngrams":{"1/0":"a"}})"),
               "zero denominator");
}

// Eight languages times five orders give forty paths of the form "<directory>/<order>.json.br".
// kind_of tells directories from files and missing paths, and get_file returns nothing for a
// directory.
TEST(Embedded, FortyFilesInEightDirectories) {
  const char* orders[] = {"unigrams", "bigrams", "trigrams", "quadrigrams", "fivegrams"};
  std::set<std::string> expected;
  for (Language l : Language::all())
    for (const char* o : orders) expected.insert(l.directory_name() + "/" + o + ".json.br");
  std::set<std::string> actual;
  for (const auto& f : embedded::files()) actual.insert(std::string(f.path));
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(embedded::kind_of("english"), embedded::Lookup::Directory);
  EXPECT_EQ(embedded::kind_of("english/unigrams.json.br"), embedded::Lookup::File);
  EXPECT_EQ(embedded::kind_of("klingon/unigrams.json.br"), embedded::Lookup::Missing);
  EXPECT_FALSE(embedded::get_file("english").has_value());
}

// What every shipped file must hold for the detector to read it meaningfully.
TEST(ShippedModels, ParseAndHaveTheirProperties) {
  for (Language language : Language::all()) {
    for (std::size_t n = 1; n <= 5; ++n) {
      SCOPED_TRACE(std::string(language.to_string()) + " order " + std::to_string(n));
      auto json = json::load_json(language, n);
      ASSERT_TRUE(json.ok()) << json.error().message;
      std::set<std::string> seen;
      bool values_ok = true;
      // The running sum is kept as an exact reduced fraction in 128 bits, so a unigram total of
      // exactly one can be checked without rounding.
      unsigned __int128 sum_num = 0, sum_den = 1;  // exact running sum of the probabilities
      auto parsed = parse_model_json(*json, [&](Fraction f, std::string_view value) {
        // Every probability must lie in (0, 1].
        if (f.numerator == 0 || f.numerator > f.denominator) values_ok = false;
        std::size_t start = 0;
        for (;;) {
          std::size_t space = value.find(' ', start);
          std::string g(value.substr(start, space - start));
          // Each n-gram must have exactly n characters, appear once in the whole file, and come
          // back unchanged as one word from the splitter, which also requires it to be lower-case.
          if (char_count(g) != n || !seen.insert(g).second || split_text_into_words(g) != std::vector<std::string>{g})
            values_ok = false;
          if (n == 1) {
            // a/b + p/q = (a*q + p*b) / (b*q). For example, 1/3 + 1/6 = (6 + 3) / 18 = 9/18, which
            // reduces to 1/2.
            sum_num = sum_num * f.denominator + static_cast<unsigned __int128>(f.numerator) * sum_den;
            sum_den *= f.denominator;
            unsigned __int128 a = sum_num, b = sum_den;
            while (b) a %= b, std::swap(a, b);
            sum_num /= a, sum_den /= a;
          }
          if (space == std::string_view::npos) break;
          start = space + 1;
        }
      });
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(*parsed, language);
      EXPECT_TRUE(values_ok);
      EXPECT_FALSE(seen.empty());
      if (n == 1) {
        // The unigram probabilities of each language must sum to exactly 1.
        EXPECT_TRUE(sum_num == 1 && sum_den == 1);
      }
      auto model = TrainingDataLanguageModel::from_json(*json);
      // from_json must store as many entries as there are distinct n-grams, so none is lost or
      // merged.
      EXPECT_EQ(model.ngrams.size(), seen.size());
    }
  }
}

TEST(LoadJsonDeathTest, LengthOutsideTheOrdersIsFatal) {
  // Only orders 1 to 5 exist. Both 0 and 6 are fatal, and the message writes the range as 1..6
  // with 6 excluded.
  EXPECT_DEATH((void)json::load_json(Language::English, 0), "ngram length 0 is not in range 1..6");
  EXPECT_DEATH((void)json::load_json(Language::English, 6), "ngram length 6 is not in range 1..6");
}

TEST(LoadJson, EnglishUnigramsHoldTheLetterA) {
  auto json = json::load_json(Language::English, 1);
  ASSERT_TRUE(json.ok());
  // The shipped text opens with the language member, followed by the n-grams.
  EXPECT_TRUE(json->starts_with(R"({"language":"ENGLISH","ngrams":{)"));
  auto model = TrainingDataLanguageModel::from_json(*json);
  // The letter "a" must carry between 5% and 12% of English unigram probability. A Cyrillic letter
  // is absent and gets 0.0.
  EXPECT_GT(model.get("a"), 0.05);
  EXPECT_LT(model.get("a"), 0.12);
  EXPECT_EQ(model.get("ж"), 0.0);
}

// The process-wide caches are touched by this test only, in this binary.
TEST(LanguageModelCache, ConcurrentLoadsLeaveOneEqualEntry) {
  LanguageModelCache& cache = LanguageModelCache::of_order(2);
  // The order-2 cache must be empty here for the single-entry check below to mean anything.
  ASSERT_EQ(cache.size(), 0u);
  constexpr int kThreads = 8;
  // The barrier releases all eight threads at once, so their loads of the same missing model race.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      LanguageDetector::load_language_models(cache, Language::Greek, 2);
    });
  for (auto& t : threads) t.join();
  // However many threads load it, one entry results.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains(Language::Greek));

  const auto expected = TrainingDataLanguageModel::from_json(*json::load_json(Language::Greek, 2));
  {
    auto read = cache.read();
    ASSERT_NE(read.get(Language::Greek), nullptr);
    // The cached model equals a fresh parse of the same shipped JSON.
    EXPECT_TRUE(*read.get(Language::Greek) == expected);
    EXPECT_EQ(read.get(Language::English), nullptr);
  }
  // A second load of a present model changes nothing.
  LanguageDetector::load_language_models(cache, Language::Greek, 2);
  // The size stays at one and the model stays equal to the first.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(*cache.read().get(Language::Greek) == expected);
}

}  // namespace
}  // namespace voxguess
