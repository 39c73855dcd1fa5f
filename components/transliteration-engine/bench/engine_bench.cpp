// Throughput of the packs on a 1 MiB text: Latin into every pack, and
// Cyrillic back to Latin; the plain passes alongside for comparison.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_main/bench_main.hpp"
#include "scriptshift/languages.hpp"
#include "scriptshift/passes.hpp"

namespace {

using namespace scriptshift;

// Holds one transliterator per language pack. Each benchmark builds its own list before its timed
// loop, so building is not timed.
std::vector<Transliterator> packs() {
  using namespace languages;
  std::vector<Transliterator> v;
  v.push_back(Transliterator::from(armenian::Armenian{}));
  v.push_back(Transliterator::from(bulgarian::Bulgarian{}));
  v.push_back(Transliterator::from(greek::Greek{}));
  v.push_back(Transliterator::from(latin1::Latin1{}));
  v.push_back(Transliterator::from(makedonian::Makedonian{}));
  v.push_back(Transliterator::from(russian::Russian{}));
  v.push_back(Transliterator::from(serbian::Serbian{}));
  v.push_back(Transliterator::from(ukranian::Ukranian{}));
  return v;
}

// Words of Latin letters with spaces and some punctuation, 1 MiB.
std::string latin_text() {
  static const char* words[] = {"Moskva", "privet", "shchuka", "Kharkiv", "zhuk", "Sofiya", "Yerevan", "the",
                                "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "Athina", "Ljubljana",
                                "Skopje", "chai", "tsar", "yabloko", "Evropa", "ouzo", "gnomon"};
  // The fixed seed makes the text the same on every run. About one word in ten is followed by ", "
  // instead of a space.
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < (1u << 20)) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 10 == 0) ? ", " : " ";
  }
  // The text is all ASCII, so cutting at exactly 1 MiB cannot split a character.
  s.resize(1u << 20);
  return s;
}

// Turns the Latin text into Russian script. The result is doubled until it reaches 1 MiB and then
// cut to 1 MiB, which can leave a partial UTF-8 sequence at the end.
std::string cyrillic_text() {
  auto russian = Transliterator::from(languages::russian::Russian{});
  std::string latin = latin_text();
  std::string s = russian.translit_reverse(latin);
  while (s.size() < (1u << 20)) s += s;
  s.resize(1u << 20);
  // Keep whole characters: step back over a cut sequence.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

void BM_LatinIntoAllPacks(benchmark::State& state) {
  auto all = packs();
  std::string text = latin_text();
  for (auto _ : state) {
    // Each iteration runs all eight packs but counts the bytes once. The reported rate is
    // therefore for one pass through every pack, not per pack.
    for (const auto& t : all) benchmark::DoNotOptimize(t.translit_reverse(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LatinIntoAllPacks)->Unit(benchmark::kMillisecond);

void BM_RussianToLatin(benchmark::State& state) {
  auto russian = Transliterator::from(languages::russian::Russian{});
  std::string text = cyrillic_text();
  for (auto _ : state) benchmark::DoNotOptimize(russian.translit(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RussianToLatin)->Unit(benchmark::kMillisecond);

void BM_PlainPassesLatinIntoAllPacks(benchmark::State& state) {
  auto all = packs();
  std::string text = latin_text();
  for (auto _ : state) {
    // The third argument is the reverse flag, as in the fuzz target. True converts Latin into each
    // pack's script, to match translit_reverse above.
    for (const auto& t : all) benchmark::DoNotOptimize(passes::translit_by_passes(t, text, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainPassesLatinIntoAllPacks)->Unit(benchmark::kMillisecond);

void BM_PlainPassesRussianToLatin(benchmark::State& state) {
  auto russian = Transliterator::from(languages::russian::Russian{});
  std::string text = cyrillic_text();
  for (auto _ : state) benchmark::DoNotOptimize(passes::translit_by_passes(russian, text, false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PlainPassesRussianToLatin)->Unit(benchmark::kMillisecond);

}  // namespace

// The text is the description the benchmark program prints about itself.
LH_BENCHMARK_MAIN(
    "Throughput of the transliteration packs on 1 MiB of text: Latin into every pack and\n"
    "Cyrillic back to Latin, the plain passes alongside.")
