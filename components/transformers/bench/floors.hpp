#pragma once
// What this machine can do at most, for the benchmarks' floors: its read
// bandwidth (a read-only stream over a buffer far larger than the caches on
// every thread, the best of several passes and ways of reading), the floor of work
// bound by reading weights; and its peak fp32 multiply-add rate (independent
// chains of fused multiply-adds on every thread), the floor of work bound by
// arithmetic.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kernels/vector_math.hpp"
#include "timing.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench {

#if defined(__x86_64__)
// The eight accumulators' lanes, plus p[i … n) one at a time.
__attribute__((target("avx2"))) inline float finish_sum(const __m256 (&a)[8], const float* p, std::size_t i,
                                                       std::size_t n) {
  __m256 s = a[0];
  for (int j = 1; j < 8; ++j) s = _mm256_add_ps(s, a[j]);
  float t[8];
  _mm256_storeu_ps(t, s);
  float r = 0;
  for (float v : t) r += v;
  for (; i < n; ++i) r += p[i];
  return r;
}

__attribute__((target("avx2"))) inline float sum_stream(const float* p, std::size_t n) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    for (int j = 0; j < 8; ++j) a[j] = _mm256_add_ps(a[j], _mm256_load_ps(p + i + 8 * j));
  }
  return finish_sum(a, p, i, n);
}

// The same sum read as the streaming kernel reads its weights: four streams
// 4 KB apart through each 16 KB, asking for the next 16 KB's lines as it
// goes. On some machines the hardware's prefetching alone keeps too few
// lines in flight, and the plain stream reads slower than the kernel does.
__attribute__((target("avx2"))) inline float sum_stream_ahead(const float* p, std::size_t n) {
  constexpr std::size_t row = 1024, block = 4 * row;
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + block <= n; i += block) {
    const float* next = i + 2 * block <= n ? p + i + block : nullptr;
    for (std::size_t k = 0; k < row; k += 16) {
      if (next) {
        for (std::size_t r = 0; r < 4; ++r) _mm_prefetch(reinterpret_cast<const char*>(next + r * row + k), _MM_HINT_T0);
      }
      for (std::size_t r = 0; r < 4; ++r) {
        a[2 * r] = _mm256_add_ps(a[2 * r], _mm256_load_ps(p + i + r * row + k));
        a[2 * r + 1] = _mm256_add_ps(a[2 * r + 1], _mm256_load_ps(p + i + r * row + k + 8));
      }
    }
  }
  return finish_sum(a, p, i, n);
}
#else
inline float sum_stream(const float* p, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}
inline float sum_stream_ahead(const float* p, std::size_t n) { return sum_stream(p, n); }
#endif

// Freshly written weights stay dirty in the page cache for a while, and the
// kernel writing them back during a measure takes memory bandwidth from it:
// the benches flush them to disk first.
inline void settle(const char* path) {
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Bytes read per second on `threads` threads: the best of contiguous parts
// per thread and of 256 KB parts taken in turn, each read plainly and as the
// streaming kernel reads (sum_stream_ahead), over huge pages where the
// system gives them.
inline double read_bandwidth(int threads, std::size_t bytes = std::size_t{2} << 30) {
  const std::size_t n = bytes / sizeof(float);
  float* p = static_cast<float*>(std::aligned_alloc(std::size_t{1} << 21, n * sizeof(float)));
  if (!p) return 0;
#if defined(MADV_HUGEPAGE)
  madvise(p, n * sizeof(float), MADV_HUGEPAGE);
#endif
  std::memset(p, 0, n * sizeof(float));
  std::vector<float> sinks(static_cast<std::size_t>(threads) * 16);
  double best = 0;
  for (int rep = 0; rep < 12; ++rep) {
    const bool parts = rep % 2 == 1, ahead = rep % 4 >= 2;
    auto sum = ahead ? sum_stream_ahead : sum_stream;
    const std::size_t part = (std::size_t{256} << 10) / sizeof(float);
    std::atomic<std::size_t> next{0};
    auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        if (!parts) {
          const std::size_t a = n * i / threads / 64 * 64, b = n * (i + 1) / threads / 64 * 64;
          sinks[i * 16] = sum(p + a, b - a);
          return;
        }
        float s = 0;
        for (std::size_t a; (a = next.fetch_add(part)) < n;) s += sum(p + a, std::min(part, n - a));
        sinks[i * 16] = s;
      });
    }
    for (auto& th : pool) th.join();
    best = std::max(best, static_cast<double>(n * sizeof(float)) / seconds_since(t));
  }
  std::free(p);
  return best;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float fma_chains(int64_t rounds) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
  for (int64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], m, c);
  }
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  float t[8];
  _mm256_storeu_ps(t, s);
  return t[0];
}

// The same in 512-bit registers, where the products use them.
__attribute__((target("avx512f"))) inline float fma_chains512(int64_t rounds) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(static_cast<float>(i) * 1e-3f);
  const __m512 m = _mm512_set1_ps(0.999999f), c = _mm512_set1_ps(1e-7f);
  for (int64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], m, c);
  }
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  float t[16];
  _mm512_storeu_ps(t, s);
  return t[0];
}
#endif

// Floating-point operations per second (a multiply-add counts two) on
// `threads` threads, started together, at the products' vector width; 0
// without AVX2.
inline double peak_flops(int threads) {
#if defined(__x86_64__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 0;
  const int64_t rounds = 50'000'000;
  const bool wide = transformers::kernels::has_avx512();
  const int lanes = wide ? 16 : 8;
  std::vector<float> sinks(static_cast<std::size_t>(threads) * 16);
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        sinks[i * 16] = wide ? fma_chains512(rounds) : fma_chains(rounds);
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto t = Clock::now();
    go.store(true);
    for (auto& th : pool) th.join();
    best = std::max(best, static_cast<double>(threads) * rounds * 12 * lanes * 2 / seconds_since(t));
  }
  return best;
#else
  return 0;
#endif
}

}  // namespace bench
