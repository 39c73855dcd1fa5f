#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "detector_trainer/trainer.hpp"
#include "voxguess/json.hpp"
#include "voxguess/model.hpp"

namespace detector_trainer {
namespace {

using voxguess::Fraction;
using voxguess::Language;

Counts count(Language language, std::initializer_list<const char*> lines) {
  Counts c;
  for (const char* l : lines) count_line(language, l, c);
  return c;
}

// Fraction text → n-grams, for comparing whole models at a glance.
std::map<std::string, std::vector<std::string>> as_text(const OrderModel& m) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [f, g] : m) out[f.to_string()] = g;
  return out;
}

using Table = std::map<std::string, std::vector<std::string>>;

TEST(Trainer, ExactFractionsOfASmallCorpus) {
  // Words: "abab" and "abc"; digits, punctuation and the Cyrillic word are not counted.
  const Counts counts = count(Language::English, {"ABab, abc 42!", "привет"});
  const auto models = build_models(counts, PruneRule{});
  // a 3, b 3, c 1 of 7 letters.
  EXPECT_EQ(as_text(models[0]), (Table{{"1/7", {"c"}}, {"3/7", {"a", "b"}}}));
  // ab 3 of 3 bigrams starting with a; ba and bc 1 each of 2 starting with b.
  EXPECT_EQ(as_text(models[1]), (Table{{"1/2", {"ba", "bc"}}, {"1/1", {"ab"}}}));
  // aba and abc share the start ab; bab alone starts with ba.
  EXPECT_EQ(as_text(models[2]), (Table{{"1/2", {"aba", "abc"}}, {"1/1", {"bab"}}}));
  EXPECT_EQ(as_text(models[3]), (Table{{"1/1", {"abab"}}}));
  EXPECT_TRUE(models[4].empty());

  EXPECT_EQ(to_json(Language::English, models[0]), R"({"language":"ENGLISH","ngrams":{"1/7":"c","3/7":"a b"}})");
  EXPECT_EQ(to_json(Language::English, models[4]), R"({"language":"ENGLISH","ngrams":{}})");
}

TEST(Trainer, GreekFinalSigmaAndCharactersNotBytes) {
  const auto models = build_models(count(Language::Greek, {"ΟΔΟΣ", "hello"}), PruneRule{});
  EXPECT_EQ(as_text(models[0]), (Table{{"1/4", {"δ", "ς"}}, {"1/2", {"ο"}}}));
  EXPECT_EQ(as_text(models[1]), (Table{{"1/2", {"οδ", "ος"}}, {"1/1", {"δο"}}}));
  EXPECT_EQ(as_text(models[2]), (Table{{"1/1", {"δος", "οδο"}}}));
}

TEST(Trainer, PruningDropsRareNgramsButKeepsTheirShareOfThePrefix) {
  const Counts counts = count(Language::English, {"abab abc"});
  PruneRule rule;
  rule.min_count = {2, 2, 2, 2, 2};
  const auto models = build_models(counts, rule);
  // c is dropped and the kept unigrams still sum to 1.
  EXPECT_EQ(as_text(models[0]), (Table{{"1/2", {"a", "b"}}}));
  // ba and bc (1 each) are dropped; ab keeps 3/3.
  EXPECT_EQ(as_text(models[1]), (Table{{"1/1", {"ab"}}}));
  EXPECT_TRUE(models[2].empty());
}

TEST(Trainer, WrittenFilesReadBackToTheSameProbabilities) {
  const Counts counts = count(Language::French, {"Élève élevé, rêve.", "L'été est là"});
  const auto models = build_models(counts, PruneRule{});
  const auto dir = std::filesystem::temp_directory_path() / ("trainer_test_" + std::to_string(::getpid()));
  const auto written = write_model_files(dir.string(), Language::French, models);
  const auto maps = to_probability_maps(models);
  for (std::size_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    std::ifstream in(dir / "french" / voxguess::model_file_name(n), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), written[n - 1].compressed_bytes);
    auto json = voxguess::json::decompress_utf8(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(json.ok()) << json.error().message;
    EXPECT_EQ(*json, to_json(Language::French, models[n - 1]));
    auto parsed = voxguess::parse_json_language_model(*json);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->language, Language::French);
    auto model = voxguess::TrainingDataLanguageModel::from_json(*json);
    EXPECT_TRUE(model.ngrams == maps[n - 1]);
    EXPECT_EQ(model.ngrams.size(), written[n - 1].ngrams);
  }
  // Spot check against hand counts: é occurs 5 times among 23 letters.
  EXPECT_EQ(maps[0].get("é"), 5.0 / 23.0);
  EXPECT_EQ(maps[0].get("É"), 0.0);
  std::filesystem::remove_all(dir);
}

TEST(Trainer, FloorCountsGiveAbsentNgramsOfTheScriptACountOfOne) {
  // English: a 4, b 2, n 2; bigrams ba 1, an 2, na 2, ab 1.
  Counts en = count(Language::English, {"banana", "ab"});
  // Spanish: a 5, ñ 4, o 3, b 1; bigrams añ 4, ño 3, ba 1, ña 1.
  Counts es = count(Language::Spanish, {"año año año", "baña"});
  Counts ru = count(Language::Russian, {"ёж ёж ёж"});
  std::array<Counts*, Language::kCount> all{};
  all[Language(Language::English).index()] = &en;
  all[Language(Language::Spanish).index()] = &es;
  all[Language(Language::Russian).index()] = &ru;
  add_floor_counts(all, FloorRule{2, 3});
  // Spanish n-grams seen 3 times or more that English lacks: ñ, o, and añ
  // (English has "a" as a start); not ño, English having no "ñ" as a start.
  EXPECT_EQ(en.ngrams[0].at("ñ"), 1u);
  EXPECT_EQ(en.ngrams[0].at("o"), 1u);
  EXPECT_EQ(en.ngrams[1].at("añ"), 1u);
  EXPECT_FALSE(en.ngrams[1].count("ño"));
  EXPECT_FALSE(en.ngrams[1].count("ña"));  // seen once only
  // Another script's letters are never added; nothing English has 3 times is missing in Spanish.
  EXPECT_FALSE(en.ngrams[0].count("ё"));
  EXPECT_EQ(es.ngrams[0].count("n"), 0u);
  EXPECT_TRUE(es.floors[0].empty() && es.floors[1].empty());
  EXPECT_TRUE(ru.floors[0].empty());

  // Floors survive pruning and count as one sighting.
  PruneRule rule;
  rule.min_count = {2, 2, 2, 2, 2};
  const auto maps = to_probability_maps(build_models(en, rule));
  // Kept letters: a 4, b 2, n 2, ñ 1, o 1 of 10.
  EXPECT_EQ(maps[0].get("ñ"), 1.0 / 10.0);
  EXPECT_EQ(maps[0].get("a"), 4.0 / 10.0);
  // "a" starts ab 1 (pruned, still in the denominator), an 2 and añ 1.
  EXPECT_EQ(maps[1].get("añ"), 1.0 / 4.0);
  EXPECT_EQ(maps[1].get("ab"), 0.0);
}

TEST(Trainer, SameCorpusSameBytes) {
  auto once = [] {
    const auto models = build_models(count(Language::German, {"Größe straße", "Über alles, Übel!"}), PruneRule{});
    std::string all;
    for (const auto& m : models) all += brotli_compress(to_json(Language::German, m));
    return all;
  };
  EXPECT_EQ(once(), once());
}

TEST(Trainer, SplitIsByLineContent) {
  std::array<std::size_t, 3> seen{};
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line number " + std::to_string(i);
    Split s = split_of(line);
    EXPECT_EQ(s, split_of(line));
    ++seen[static_cast<int>(s)];
  }
  // About 1% each for development and evaluation.
  EXPECT_GT(seen[1], 100u);
  EXPECT_LT(seen[1], 300u);
  EXPECT_GT(seen[2], 100u);
  EXPECT_LT(seen[2], 300u);
}

TEST(DecompressUtf8, RejectsBadStreams) {
  const std::string good = brotli_compress("{\"a\":1}");
  const std::string not_utf8 = brotli_compress("\xff\xfe\xfd");
  const std::string truncated = good.substr(0, good.size() - 2);
  const std::string trailing = good + "x";
  for (const std::string* s : {&not_utf8, &truncated, &trailing}) {
    auto r = voxguess::json::decompress_utf8(std::as_bytes(std::span(*s)));
    EXPECT_FALSE(r.ok());
  }
  const std::string garbage = "this is not brotli";
  EXPECT_FALSE(voxguess::json::decompress_utf8(std::as_bytes(std::span(garbage))).ok());
  auto ok = voxguess::json::decompress_utf8(std::as_bytes(std::span(good)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "{\"a\":1}");
}

}  // namespace
}  // namespace detector_trainer
