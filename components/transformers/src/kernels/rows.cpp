#include "kernels/rows.hpp"

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

#include "kernels/pool.hpp"
#include "kernels/vector_math.hpp"

namespace transformers::kernels {

namespace {

// Below this many elements a matrix's rows are not worth a pool job.
constexpr int64_t kParallelElements = 64 * 1024;
constexpr int64_t kGrainElements = 16 * 1024;

template <typename F>
void over_rows(int64_t rows, int64_t d, const F& f) {
  if (rows * d < kParallelElements || rows < 2) {
    f(0, rows);
    return;
  }
  Pool& pool = Pool::instance();
  pool.run(rows, pool.chunks_for(rows, std::max<int64_t>(1, kGrainElements / std::max<int64_t>(d, 1))),
           [&](int64_t r0, int64_t r1) { f(r0, r1); });
}

// Σ x and Σ (x − mean)² of one row, in eight float lanes summed in double.
#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void moments_avx2(const float* x, int64_t d, double& mean, double& var) {
  __m256 s = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= d; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(x + i));
  double sum = vec::hsum(s);
  for (; i < d; ++i) sum += x[i];
  mean = sum / static_cast<double>(d);
  const __m256 m = _mm256_set1_ps(static_cast<float>(mean));
  __m256 q = _mm256_setzero_ps();
  i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m256 c = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
    q = _mm256_fmadd_ps(c, c, q);
  }
  double sq = vec::hsum(q);
  for (; i < d; ++i) sq += (x[i] - static_cast<float>(mean)) * (x[i] - static_cast<float>(mean));
  var = sq / static_cast<double>(d);
}

__attribute__((target("avx2,fma"))) double squares_avx2(const float* x, int64_t d) {
  __m256 q = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    const __m256 c = _mm256_loadu_ps(x + i);
    q = _mm256_fmadd_ps(c, c, q);
  }
  double sq = vec::hsum(q);
  for (; i < d; ++i) sq += x[i] * x[i];
  return sq;
}
#endif

void moments(const float* x, int64_t d, double& mean, double& var) {
#if defined(__x86_64__)
  if (has_avx2()) return moments_avx2(x, d, mean, var);
#endif
  double sum = 0;
  for (int64_t i = 0; i < d; ++i) sum += x[i];
  mean = sum / static_cast<double>(d);
  double sq = 0;
  for (int64_t i = 0; i < d; ++i) sq += (x[i] - mean) * (x[i] - mean);
  var = sq / static_cast<double>(d);
}

double squares(const float* x, int64_t d) {
#if defined(__x86_64__)
  if (has_avx2()) return squares_avx2(x, d);
#endif
  double sq = 0;
  for (int64_t i = 0; i < d; ++i) sq += static_cast<double>(x[i]) * x[i];
  return sq;
}

}  // namespace

void layer_norm_rows(const float* x, const float* w, const float* b, double eps, float* out, int64_t rows,
                     int64_t d) {
  over_rows(rows, d, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* xr = x + r * d;
      float* o = out + r * d;
      double mean = 0, var = 0;
      moments(xr, d, mean, var);
      const float m = static_cast<float>(mean), rstd = static_cast<float>(1.0 / std::sqrt(var + eps));
      for (int64_t i = 0; i < d; ++i) o[i] = (xr[i] - m) * rstd * w[i] + b[i];
    }
  });
}

void rms_norm_rows(const float* x, const float* w, double eps, float* out, int64_t rows, int64_t d) {
  over_rows(rows, d, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const float* xr = x + r * d;
      float* o = out + r * d;
      const float scale = static_cast<float>(1.0 / std::sqrt(squares(xr, d) / static_cast<double>(d) + eps));
      for (int64_t i = 0; i < d; ++i) o[i] = w[i] * (xr[i] * scale);
    }
  });
}

void for_row_ranges(const at::Tensor& t, const std::function<void(int64_t r0, at::Tensor rows)>& f) {
  const int64_t rows = t.size(0), d = t.numel() / std::max<int64_t>(rows, 1);
  over_rows(rows, d, [&](int64_t r0, int64_t r1) {
    c10::InferenceMode guard;  // thread-local: the pool's threads need their own
    f(r0, t.narrow(0, r0, r1 - r0));
  });
}

}  // namespace transformers::kernels
