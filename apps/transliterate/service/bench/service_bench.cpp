// The service's two transliterating calls on 1 MiB of text.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench_main/bench_main.hpp"
#include "transliterate/service.hpp"

namespace {

// Builds exactly 1 MiB of ASCII words from a fixed seed, so every run measures the same text. The
// final resize may cut the last word, which splits no character because every byte is ASCII.
std::string latin_text() {
  static const char* words[] = {"Moskva", "privet", "shchuka", "Kharkiv", "zhuk",  "Sofiya", "Yerevan",
                                "the",    "quick",  "brown",   "fox",     "jumps", "over",   "lazy",
                                "dog",    "Athina", "Ljubljana", "Skopje", "chai", "tsar",   "yabloko"};
  std::mt19937 rng(1);
  std::string s;
  // Stops at the first append that reaches 1 MiB; the resize then trims the overshoot.
  while (s.size() < (1u << 20)) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 10 == 0) ? ", " : " ";
  }
  s.resize(1u << 20);
  return s;
}

// Cyrillic letters take two bytes each, so a cut could split a UTF-8 sequence; instead the loop
// stops once the size reaches 1 MiB minus 32 and never truncates. The longest append, "прыгает"
// plus ", ", is 16 bytes, so the text ends between 1048544 and 1048559 bytes.
std::string cyrillic_text() {
  static const char* words[] = {"Москва", "привет", "щука", "Харків", "жук", "София", "быстрая",
                                "бурая",  "лиса",   "прыгает", "через", "ленивую", "собаку", "ёлка"};
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < (1u << 20) - 32) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 10 == 0) ? ", " : " ";
  }
  return s;
}

// Built on first use and shared by both benchmarks.
const transliterate::TransliterationService& service() {
  static const auto s = transliterate::TransliterationService::default_service();
  return *s;
}

void BM_TransliterateLatinIntoEightPacks(benchmark::State& state) {
  std::string text = latin_text();
  for (auto _ : state) benchmark::DoNotOptimize(service().transliterate({{{text}}, {}}));
  // Throughput counts the input text's bytes once per iteration, even though the forward call
  // writes that text into eight packs.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TransliterateLatinIntoEightPacks)->Unit(benchmark::kMillisecond);

void BM_TransliterateReverseCyrillic(benchmark::State& state) {
  std::string text = cyrillic_text();
  // The pack is named by its language name, "russian"; a code such as "ru" would match no pack and
  // skip the work.
  for (auto _ : state) benchmark::DoNotOptimize(service().transliterate_reverse({{{text}, "russian"}, {}}));
  // The actual text size is used, so throughput stays right for the slightly shorter Cyrillic
  // text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_TransliterateReverseCyrillic)->Unit(benchmark::kMillisecond);

}  // namespace

LH_BENCHMARK_MAIN("The transliteration service's two transliterating calls on 1 MiB of text.")
