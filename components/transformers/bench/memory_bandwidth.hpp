#pragma once
// This machine's read bandwidth: a read-only stream over a buffer far larger
// than the caches, split into one contiguous part per thread, the best of
// five passes. The floor of a memory-bound product is its bytes over this.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "timing.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bench {

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline float sum_stream(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_load_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_load_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_load_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_load_ps(p + i + 24));
  }
  float t[8];
  _mm256_storeu_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float s = 0;
  for (float v : t) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}
#else
inline float sum_stream(const float* p, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}
#endif

// Bytes read per second on `threads` threads.
inline double read_bandwidth(int threads, std::size_t bytes = std::size_t{2} << 30) {
  const std::size_t n = bytes / sizeof(float);
  float* p = static_cast<float*>(std::aligned_alloc(64, n * sizeof(float)));
  if (!p) return 0;
  std::memset(p, 0, n * sizeof(float));
  std::vector<float> sinks(static_cast<std::size_t>(threads) * 16);
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] {
        const std::size_t a = n * i / threads / 16 * 16, b = n * (i + 1) / threads / 16 * 16;
        sinks[i * 16] = sum_stream(p + a, b - a);
      });
    }
    for (auto& th : pool) th.join();
    best = std::max(best, static_cast<double>(n * sizeof(float)) / seconds_since(t));
  }
  std::free(p);
  return best;
}

}  // namespace bench
