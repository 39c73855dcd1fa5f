// Pages per second for one large text-heavy PDF: through the reader alone,
// through the service on a loopback endpoint, and through
// `mutool draw -F txt`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench_main/bench_main.hpp"
#include "pdf_fixtures.hpp"
#include "pdf_utils/pdf.hpp"
#include "rpc/server.hpp"
#include "text_extract_service/client.hpp"
#include "text_extract_service/service.hpp"

namespace {

// Every iteration handles all of these pages, so the rate is iterations times this count.
constexpr int kPages = 300;

// Built once on first use: the fixture PDF in a temporary folder and a server on the loopback;
// address stays empty if the server cannot start, and the service benchmark then skips.
struct Setup {
  pdf_fixtures::TempDir dir;
  std::filesystem::path path = pdf_fixtures::text_heavy_pdf(dir.path(), "bench.pdf", kPages, 60, 95);
  rpc::ServerHost host;
  std::string address;
  Setup() {
    host.add(std::make_shared<pb::text_extract::TextExtractServer>(
        std::make_shared<text_extract_service::TextExtractService>()));
    // Port 0 lets the system pick a free port, so runs do not clash.
    auto port = host.start("[::1]:0");
    if (port.ok()) address = "[::1]:" + std::to_string(port.value());
  }
  ~Setup() { host.shutdown(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

// kIsRate divides the total by elapsed time, wall-clock here because of UseRealTime; for example
// 10 iterations of 300 pages in 2 s give 1500 pages/s.
void pages_per_second(benchmark::State& state) {
  state.counters["pages/s"] = benchmark::Counter(double(state.iterations()) * kPages, benchmark::Counter::kIsRate);
}

void BM_Reader(benchmark::State& state) {
  const std::string path = setup().path.string();
  for (auto _ : state) {
    auto pdf = pdf_utils::Pdf::new_(path);
    // Skips when the read fails or yields a page count other than kPages, so a broken reader never
    // shows a rate.
    if (!pdf.ok() || pdf.value().pages.size() != kPages) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(pdf.value().pages.data());
  }
  pages_per_second(state);
}
BENCHMARK(BM_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServiceOnLoopback(benchmark::State& state) {
  if (setup().address.empty()) return state.SkipWithError("cannot listen");
  const std::string path = setup().path.string();
  // Progress lines would flood the report.
  std::fflush(stdout);
  // Stdout is pointed at /dev/null for the loop and restored afterwards; flushing first keeps
  // earlier buffered output going to the real stdout.
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  for (auto _ : state) {
    auto reply = text_extract_service::run(setup().address, path);
    if (!reply.ok() || reply.value().pages.size() != kPages) {
      // A wrong count and a failed call are told apart in the skip message.
      state.SkipWithError(reply.ok() ? "wrong page count" : reply.error().to_string().c_str());
      break;
    }
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  pages_per_second(state);
}
BENCHMARK(BM_ServiceOnLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutoolDrawText(benchmark::State& state) {
  // Runs mutool through the shell with both paths quoted, discarding its text and its errors, so
  // only its run time counts.
  const std::string command = pdf_fixtures::shell_quote(LH_MUTOOL) + " draw -q -F txt -o /dev/null " +
                              pdf_fixtures::shell_quote(setup().path.string()) + " 2>/dev/null";
  for (auto _ : state)
    if (pdf_fixtures::run(command) != 0) return state.SkipWithError("mutool failed");
  pages_per_second(state);
}
BENCHMARK(BM_MutoolDrawText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

LH_BENCHMARK_MAIN(
    "Pages per second for a large text-heavy PDF (made in a temporary folder): the reader alone,\n"
    "the service on a loopback endpoint, and `mutool draw -F txt`.")
