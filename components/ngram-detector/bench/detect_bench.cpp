// Detections per second with the models loaded, for short texts and 1 KiB
// texts, on one thread and on several; and, before any of that, the time of
// the process's first detections, which include loading the models.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_main/bench_main.hpp"
#include "voxguess/detector.hpp"

namespace {

using voxguess::Language;

// One detector for the process, built on first call; in main that happens inside the first timed
// detection, so its cost is part of that timing.
const voxguess::LanguageDetector& detector() {
  static const auto d = voxguess::LanguageDetectorBuilder::from_all_languages().build();
  return d;
}

// Short texts in several scripts, cycled by the short benchmark.
const std::vector<std::string> kShort{
    "Datei", "save changes", "la ventana principal", "открыть файл", "apri il file", "ouvrir le fichier",
    "збережіть зміни", "αποθήκευση αρχείου",
};

// Appends the sentence and a space while the total stays within 1024 bytes: the 69-byte English
// sentence takes 70 per copy, fits 14 times, giving 980 bytes.
std::string kibibyte(const std::string& sentence) {
  std::string text;
  while (text.size() + sentence.size() + 1 <= 1024) text += sentence + " ";
  return text;
}

const std::vector<std::string>& long_texts() {
  static const std::vector<std::string> texts{
      kibibyte("Please open the file and save your changes before closing the window."),
      kibibyte("Bitte öffnen Sie die Datei und speichern Sie Ihre Änderungen vor dem Schließen."),
      kibibyte("Пожалуйста, откройте файл и сохраните изменения перед закрытием окна."),
      kibibyte("Por favor abra el archivo y guarde los cambios antes de cerrar la ventana."),
  };
  return texts;
}

// Each benchmark thread keeps its own index and wraps it at the end of the list; one item is one
// detection.
void BM_DetectShort(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector().detect_language_from_languages(kShort[i], Language::all()));
    if (++i == kShort.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
// ThreadRange(1, 8) runs 1, 2, 4 and 8 threads on the shared detector; real time makes rates
// wall-clock across threads.
BENCHMARK(BM_DetectShort)->ThreadRange(1, 8)->UseRealTime();

void BM_Detect1KiB(benchmark::State& state) {
  const auto& texts = long_texts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector().detect_language_from_languages(texts[i], Language::all()));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Detect1KiB)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

// parse_flags gives a non-negative status when the program should exit with it instead of
// benchmarking.
int main(int argc, char** argv) {
  // The flags before the first detections: --help loads no model.
  if (const int status = bench_main::parse_flags(
          &argc, argv,
          "The time of the process's first detections (they load the models), then detections\n"
          "per second with the models loaded, for short texts and 1 KiB texts, on 1 to 8 threads.");
      status >= 0)
    return status;
  // First detections of the process: they load what they need.
  auto timed = [](const std::string& text) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(detector().detect_language_from_languages(text, Language::all()));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  // The first call pays for building the detector and loading the models this script needs; the
  // repeat of the Cyrillic text shows the cost once they are loaded.
  std::printf("first short Latin-script detection (orders 1-5 of five languages): %.1f ms\n", timed("save changes"));
  std::printf("first short Cyrillic detection (orders 1-5 of two languages): %.1f ms\n", timed("открыть файл"));
  std::printf("same text again, models loaded: %.3f ms\n", timed("открыть файл"));
  // Warm-up: every benchmark text runs once, so the models it needs are loaded before measuring.
  for (const auto& t : long_texts()) timed(t);
  for (const auto& t : kShort) timed(t);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
