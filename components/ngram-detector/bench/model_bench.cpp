// Cost of loading one model (decompress + parse into the map) per order, and
// of one n-gram look-up in a loaded model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_main/bench_main.hpp"
#include "voxguess/json.hpp"
#include "voxguess/model.hpp"

namespace {

using voxguess::Language;
using voxguess::TrainingDataLanguageModel;

// Each iteration decompresses and parses English's model of order n; the counter reports the
// n-gram count of the last parse.
void BM_LoadAndParse(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t ngrams = 0;
  for (auto _ : state) {
    auto json = voxguess::json::load_json(Language::English, n);
    auto model = TrainingDataLanguageModel::from_json(*json);
    ngrams = model.ngrams.size();
    benchmark::DoNotOptimize(model);
  }
  state.counters["ngrams"] = static_cast<double>(ngrams);
}
// DenseRange(1, 5) runs orders 1 through 5.
BENCHMARK(BM_LoadAndParse)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// Every language's file of one order: what the detector loads in all when
// texts of every script come its way.
void BM_LoadAndParseAllLanguages(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t ngrams = 0;
  for (auto _ : state) {
    // Reset per iteration so the counter shows one pass's total over all languages, not a running
    // sum.
    ngrams = 0;
    for (Language l : Language::all()) {
      auto json = voxguess::json::load_json(l, n);
      auto model = TrainingDataLanguageModel::from_json(*json);
      ngrams += model.ngrams.size();
      benchmark::DoNotOptimize(model);
    }
  }
  state.counters["ngrams"] = static_cast<double>(ngrams);
}
BENCHMARK(BM_LoadAndParseAllLanguages)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// Decompression only; its time subtracted from BM_LoadAndParse gives the parsing share.
void BM_DecompressOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(voxguess::json::load_json(Language::English, n));
}
BENCHMARK(BM_DecompressOnly)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// A loaded model with a sample of its keys and, for each, a variant expected to be missing.
struct Loaded {
  TrainingDataLanguageModel model;
  std::vector<std::string> present, absent;
};

// Builds each order's fixture on first request and keeps it for the process; the six slots are
// indexed by order directly, so orders 1 to 5 fit and slot 0 stays empty. The fixed seed picks the
// same sample every run.
const Loaded& loaded(std::size_t n) {
  static std::vector<std::unique_ptr<Loaded>> cache(6);
  if (!cache[n]) {
    auto l = std::make_unique<Loaded>();
    l->model = TrainingDataLanguageModel::from_json(*voxguess::json::load_json(Language::English, n));
    l->model.ngrams.for_each([&](std::string_view k, double) { l->present.emplace_back(k); });
    std::mt19937 rng(5);
    std::shuffle(l->present.begin(), l->present.end(), rng);
    // At most 4096 sampled keys, fewer when the model has fewer.
    l->present.resize(std::min<std::size_t>(l->present.size(), 4096));
    // Each absent key is a copy of a present key with its last byte replaced.
    for (std::string s : l->present) {
      s.back() = 'Q';  // upper case never occurs in a model
      l->absent.push_back(s);
    }
    cache[n] = std::move(l);
  }
  return *cache[n];
}

void BM_LookupPresent(benchmark::State& state) {
  const Loaded& l = loaded(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycling through the sample avoids measuring one repeatedly hit key.
    benchmark::DoNotOptimize(l.model.get(l.present[i]));
    if (++i >= l.present.size()) i = 0;
  }
}
// Lookups are measured for orders 3 and 5 only.
BENCHMARK(BM_LookupPresent)->Arg(3)->Arg(5);

void BM_LookupAbsent(benchmark::State& state) {
  const Loaded& l = loaded(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.model.get(l.absent[i]));
    if (++i >= l.absent.size()) i = 0;
  }
}
BENCHMARK(BM_LookupAbsent)->Arg(3)->Arg(5);

}  // namespace

LH_BENCHMARK_MAIN(
    "The cost of loading one detector model per order, and of one n-gram look-up in a loaded model.")
