// Pages per second for a large text-heavy PDF: through the reader, and
// through `mutool draw -F txt` on the same file.
#include <benchmark/benchmark.h>

#include "bench_main/bench_main.hpp"
#include "pdf_fixtures.hpp"
#include "pdf_utils/pdf.hpp"

namespace {

// Used both to check the reader's page count and to turn iterations into pages per second.
constexpr int kPages = 300;

struct Doc {
  pdf_fixtures::TempDir dir;
  // `dir` is declared first, so the folder exists before this initializer writes the file into it.
  // Each page has 60 lines of 95 characters.
  std::filesystem::path path = pdf_fixtures::text_heavy_pdf(dir.path(), "bench.pdf", kPages, 60, 95);
};

const Doc& doc() {
  // Built once, on the first call, and shared by both benchmarks; at exit it is destroyed and its
  // folder removed.
  static const Doc d;
  return d;
}

void BM_Reader(benchmark::State& state) {
  const std::string path = doc().path.string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = pdf_utils::Pdf::new_(path);
    // Any read error or wrong page count stops the run, so no rate is reported for a partial read.
    if (!pdf.ok() || pdf.value().pages.size() != kPages) {
      state.SkipWithError("read failed");
      return;
    }
    for (const auto& p : pdf.value().pages) bytes += p.first.size();
  }
  // kIsRate divides by elapsed time: 10 iterations of 300 pages in 2 s give 1500 pages/s.
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
  // `bytes` adds up every iteration's page text, so this yields bytes of text per second.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutoolDrawText(benchmark::State& state) {
  const std::string command =
      std::string("'") + LH_MUTOOL + "' draw -q -F txt -o /dev/null '" + doc().path.string() + "' 2>/dev/null";
  for (auto _ : state) {
    if (pdf_fixtures::run(command) != 0) {
      state.SkipWithError("mutool failed");
      return;
    }
  }
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MutoolDrawText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

LH_BENCHMARK_MAIN(
    "Pages per second for a large text-heavy PDF (made in a temporary folder): the reader,\n"
    "and `mutool draw -F txt` on the same file.")
