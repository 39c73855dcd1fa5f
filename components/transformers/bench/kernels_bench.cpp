// The products the models run, side by side in one run on weights mapped
// from a file: our kernels on our pool, OpenBLAS (its own threads) and
// oneDNN's sgemm and matmul primitive (its OpenMP threads), each on the same
// number of threads with the other pools idle, beside this machine's read
// bandwidth.
//
//   kernels_bench [--threads N] [--dir DIR] [--reps N]
//
// Cases: decoding (1 and 4 rows against 805 MB of 4096 × 1024 weights, so
// that nothing stays in the caches, and against decoder layers' products in
// their order, one job each; GB/s of weights read), and the encoders'
// products (512 and 128 rows against 4096 × 1024, 1024 × 4096 and
// 1024 × 1024; GFLOP/s).
#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <oneapi/dnnl/dnnl.h>
#include <oneapi/dnnl/dnnl.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "compute.hpp"
#include "kernels.hpp"
#include "kernels/matmul.hpp"
#include "floors.hpp"
#include "options.hpp"
#include "timing.hpp"

using namespace transformers;
using bench::Clock;
using bench::median;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

extern "C" {
using SgemmFn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                         int);
using SgemvFn = void (*)(int, int, int, int, float, const float*, int, const float*, int, float, float*, int);
using SetThreadsFn = void (*)(int);
}
constexpr int kRowMajor = 101, kNoTrans = 111, kTrans = 112;

struct Blas {
  SgemmFn sgemm = nullptr;
  SgemvFn sgemv = nullptr;
  SetThreadsFn set_threads = nullptr;
  bool ok() const { return sgemm && sgemv && set_threads; }
};

Blas find_openblas() {
  Blas b;
  b.sgemm = reinterpret_cast<SgemmFn>(dlsym(RTLD_DEFAULT, "cblas_sgemm"));
  b.sgemv = reinterpret_cast<SgemvFn>(dlsym(RTLD_DEFAULT, "cblas_sgemv"));
  b.set_threads = reinterpret_cast<SetThreadsFn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  return b;
}

void usage(std::FILE* to) {
  std::fprintf(to,
      "usage: kernels_bench [--threads N] [--dir DIR] [--reps N]\n"
      "  --threads N  threads of every engine (default: the usable cores)\n"
      "  --dir DIR    where the 805 MB weight file is written (default: the temporary folder)\n"
      "  --reps N     repetitions of each case, the median reported (default 7)\n"
      "Cases: 1 and 4 rows against 805 MB of 4096 x 1024 weights (decoding, GB/s of weights read), and\n"
      "against decoder layers' products in their order (NLLB's shapes, 6 jobs a layer, ours only);\n"
      "512 and 128 rows against 4096 x 1024, 1024 x 4096 and 1024 x 1024 (encoders, GFLOP/s).\n");
}

// Each engine on `threads` threads, the others' pools on one.
enum class Engine { Ours, OpenBlas, OneDnnSgemm, OneDnnMatmul };
const char* name_of(Engine e) {
  switch (e) {
    case Engine::Ours: return "ours";
    case Engine::OpenBlas: return "OpenBLAS";
    case Engine::OneDnnSgemm: return "oneDNN sgemm";
    case Engine::OneDnnMatmul: return "oneDNN matmul";
  }
  return "?";
}

// oneDNN's matmul primitive for one shape, made once; the weight (read as
// its transpose, [K, N] with strides {1, K}) and the rows are handed in per
// call.
class OneDnnMatmul {
 public:
  OneDnnMatmul(int64_t M, int64_t N, int64_t K)
      : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_),
        a_md_({M, K}, dnnl::memory::data_type::f32, dnnl::memory::dims{K, 1}),
        b_md_({K, N}, dnnl::memory::data_type::f32, dnnl::memory::dims{1, K}),
        c_md_({M, N}, dnnl::memory::data_type::f32, dnnl::memory::dims{N, 1}),
        primitive_(dnnl::matmul::primitive_desc(dnnl::matmul::desc(a_md_, b_md_, c_md_), engine_)),
        a_(a_md_, engine_, DNNL_MEMORY_NONE), b_(b_md_, engine_, DNNL_MEMORY_NONE),
        c_(c_md_, engine_, DNNL_MEMORY_NONE) {}
  void run(const float* x, const float* w, float* y) {
    a_.set_data_handle(const_cast<float*>(x));
    b_.set_data_handle(const_cast<float*>(w));
    c_.set_data_handle(y);
    primitive_.execute(stream_, {{DNNL_ARG_SRC, a_}, {DNNL_ARG_WEIGHTS, b_}, {DNNL_ARG_DST, c_}});
    stream_.wait();
  }

 private:
  dnnl::engine engine_;
  dnnl::stream stream_;
  dnnl::memory::desc a_md_, b_md_, c_md_;
  dnnl::matmul primitive_;
  dnnl::memory a_, b_, c_;
};

void select(Engine e, int threads, const Blas& blas) {
  kernels::set_threads(e == Engine::Ours ? threads : 1);
  blas.set_threads(e == Engine::OpenBlas ? threads : 1);
  // libtorch's and oneDNN's OpenMP share one thread count.
  at::set_num_threads(e == Engine::OneDnnSgemm || e == Engine::OneDnnMatmul ? threads : 1);
}

// y [M, N] = x [M, K]·wᵀ with w [N, K].
void product(Engine e, const Blas& blas, int64_t M, int64_t N, int64_t K, const float* x, const float* w, float* y,
             OneDnnMatmul* matmul) {
  switch (e) {
    case Engine::Ours:
      if (M <= kernels::kStreamRows) kernels::stream_rows(M, N, K, x, w, K, y, {}, true);
      else kernels::gemm(M, N, K, x, K, {w, K, kernels::BLayout::NK}, y, N, {}, true);
      break;
    case Engine::OpenBlas:
      if (M == 1) blas.sgemv(kRowMajor, kNoTrans, N, K, 1.0f, w, K, x, 1, 0.0f, y, 1);
      else blas.sgemm(kRowMajor, kNoTrans, kTrans, M, N, K, 1.0f, x, K, w, K, 0.0f, y, N);
      break;
    case Engine::OneDnnSgemm:
      dnnl_sgemm('N', 'T', M, N, K, 1.0f, x, K, w, K, 0.0f, y, N);
      break;
    case Engine::OneDnnMatmul:
      matmul->run(x, w, y);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = transformers::detail::usable_cores();
  std::string dir = fs::temp_directory_path().string();
  int reps = 7;
  const int parsed = bench::parse_options(argc, argv, usage, [&](const std::string& k, const std::string& v) {
    if (k == "--threads") threads = std::stoi(v);
    else if (k == "--dir") dir = v;
    else if (k == "--reps") reps = std::stoi(v);
    else return false;
    return true;
  });
  if (parsed >= 0) return parsed;
  transformers::detail::configure_compute_threads();
  const Blas blas = find_openblas();
  if (!blas.ok()) {
    std::fprintf(stderr, "OpenBLAS is not the BLAS of this process\n");
    return 1;
  }
  const double read_bw = bench::read_bandwidth(threads);
  std::printf("read bandwidth (read-only stream over 2 GiB): %.1f GB/s on %d threads\n", read_bw / 1e9, threads);

  // 48 weights of 4096 × 1024, written once and mapped. They start 24 bytes
  // into the file, as a model file's tensors start off their cache lines (a
  // safetensors file aligns them to 8 bytes at most), so that every engine
  // reads them as it would read a model's.
  const int64_t wn = 4096, wk = 1024, count = 48;
  const std::size_t per = static_cast<std::size_t>(wn * wk), total = per * count, lead = 6;
  const fs::path file = fs::path(dir) / "lh-kernels-bench.bin";
  {
    std::vector<float> chunk(per);
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.05f);
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    const float zeros[lead] = {};
    std::fwrite(zeros, sizeof(float), lead, f);
    for (int64_t i = 0; i < count; ++i) {
      for (auto& v : chunk) v = dist(rng);
      std::fwrite(chunk.data(), sizeof(float), chunk.size(), f);
    }
    std::fclose(f);
  }
  bench::settle(file.c_str());
  const int fd = ::open(file.c_str(), O_RDONLY);
  void* map = mmap(nullptr, (lead + total) * sizeof(float), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  fs::remove(file);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "cannot map the weights\n");
    return 1;
  }
  const float* weights = static_cast<const float*>(map) + lead;

  std::vector<float> x(512 * 4096), y(512 * 4096);
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (auto& v : x) v = dist(rng);

  const Engine engines[] = {Engine::Ours, Engine::OpenBlas, Engine::OneDnnSgemm, Engine::OneDnnMatmul};
  std::printf("\n%-44s %-14s %10s %12s\n", "case", "engine", "time", "rate");
  // Decoding: every weight once per pass, as a step reads them.
  for (int64_t rows : {1, 4}) {
    for (Engine e : engines) {
      select(e, threads, blas);
      OneDnnMatmul matmul(rows, wn, wk);
      std::vector<double> times;
      for (int r = 0; r < reps + 1; ++r) {
        auto t = Clock::now();
        for (int64_t i = 0; i < count; ++i) {
          product(e, blas, rows, wn, wk, x.data(), weights + i * per, y.data(), &matmul);
        }
        if (r > 0) times.push_back(seconds_since(t));
      }
      const double s = median(times), gbs = static_cast<double>(total * sizeof(float)) / s / 1e9;
      char label[64];
      std::snprintf(label, sizeof label, "%lld row%s x 48 weights 4096x1024 (805 MB)", static_cast<long long>(rows),
                    rows == 1 ? "" : "s");
      std::printf("%-44s %-14s %8.2f ms %7.1f GB/s (%.0f%% of the read bandwidth)\n", label, name_of(e), s * 1e3, gbs,
                  100.0 * gbs * 1e9 / read_bw);
    }
  }
  // A decoding step's products in their order, layer after layer (NLLB's
  // shapes: the query, key and value in one job, the self-attention's output,
  // the cross-attention's query and output, the two feed-forward products):
  // many jobs of 4–17 MB, each a meeting of the threads.
  {
    const int64_t d = 1024, ff = 8192, layer = 3 * d * d + 3 * d * d + 2 * d * ff;
    const int64_t layers = static_cast<int64_t>(total) / layer;
    for (int64_t rows : {1, 4}) {
      select(Engine::Ours, threads, blas);
      std::vector<double> times;
      for (int r = 0; r < reps + 1; ++r) {
        auto t = Clock::now();
        for (int64_t l = 0; l < layers; ++l) {
          const float* w = weights + l * layer;
          const kernels::StreamTarget qkv[] = {{w, d, d, y.data(), {}},
                                               {w + d * d, d, d, y.data() + rows * d, {}},
                                               {w + 2 * d * d, d, d, y.data() + 2 * rows * d, {}}};
          kernels::stream_rows_all(rows, d, x.data(), qkv, 3, true);
          w += 3 * d * d;
          for (int i = 0; i < 3; ++i, w += d * d) kernels::stream_rows(rows, d, d, x.data(), w, d, y.data(), {}, true);
          kernels::stream_rows(rows, ff, d, x.data(), w, d, y.data(), {}, true);
          w += ff * d;
          kernels::stream_rows(rows, d, ff, x.data(), w, ff, y.data(), {}, true);
        }
        if (r > 0) times.push_back(seconds_since(t));
      }
      const double s = median(times),
                   gbs = static_cast<double>(layers * layer) * sizeof(float) / s / 1e9;
      char label[64];
      std::snprintf(label, sizeof label, "%lld row%s, %lld decoder layers (6 jobs each)", static_cast<long long>(rows),
                    rows == 1 ? "" : "s", static_cast<long long>(layers));
      std::printf("%-44s %-14s %8.2f ms %7.1f GB/s (%.0f%% of the read bandwidth)\n", label, "ours", s * 1e3, gbs,
                  100.0 * gbs * 1e9 / read_bw);
    }
  }
  // The encoders: a 512-token window's products, and a 128-token input's.
  struct Shape {
    int64_t m, n, k;
  };
  for (Shape sh : {Shape{512, 4096, 1024}, Shape{512, 1024, 4096}, Shape{512, 1024, 1024}, Shape{128, 4096, 1024},
                   Shape{128, 1024, 4096}, Shape{128, 1024, 1024}}) {
    for (Engine e : engines) {
      select(e, threads, blas);
      OneDnnMatmul matmul(sh.m, sh.n, sh.k);
      std::vector<double> times;
      for (int r = 0; r < reps + 1; ++r) {
        auto t = Clock::now();
        product(e, blas, sh.m, sh.n, sh.k, x.data(), weights, y.data(), &matmul);
        if (r > 0) times.push_back(seconds_since(t));
      }
      const double s = median(times),
                   flops = 2.0 * static_cast<double>(sh.m) * static_cast<double>(sh.n) * static_cast<double>(sh.k);
      char label[64];
      std::snprintf(label, sizeof label, "%lld rows x %lldx%lld", static_cast<long long>(sh.m),
                    static_cast<long long>(sh.n), static_cast<long long>(sh.k));
      std::printf("%-44s %-14s %8.2f ms %7.1f GFLOP/s\n", label, name_of(e), s * 1e3, flops / s / 1e9);
    }
  }
  munmap(map, (lead + total) * sizeof(float));
  return 0;
}
