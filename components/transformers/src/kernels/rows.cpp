#include "kernels/rows.hpp"

#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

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

// A part of −∞ (and NaNs) only: it adds nothing to the row's sum, unless it
// holds a NaN.
void all_lowest(const float* x, int64_t n, float& top, double& sum) {
  top = -std::numeric_limits<float>::infinity();
  sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(x[i])) sum = std::numeric_limits<double>::quiet_NaN();
  }
}

#if defined(__x86_64__)
// e^x, and NaN for NaN (the vector exp's clamp would turn it into a number).
__attribute__((target("avx2,fma"))) inline __m256 exp_keep_nan(__m256 x) {
  return _mm256_blendv_ps(vec::exp(x), x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}
#endif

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

__attribute__((target("avx2,fma"))) void part_max_and_sum_avx2(const float* x, int64_t n, float& top, double& sum) {
  __m256 vm = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) vm = _mm256_max_ps(_mm256_loadu_ps(x + i), vm);
  float m = vec::hmax(vm);
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  if (m == -std::numeric_limits<float>::infinity()) return all_lowest(x, n, top, sum);
  const __m256 vt = _mm256_set1_ps(m);
  // Four sums of 8 lanes, flushed into double every 1024 values: a part's
  // sum keeps about double's order of error.
  double s = 0;
  i = 0;
  while (i + 32 <= n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const int64_t end = std::min(n, i + 1024);
    for (; i + 32 <= end; i += 32) {
      a0 = _mm256_add_ps(a0, exp_keep_nan(_mm256_sub_ps(_mm256_loadu_ps(x + i), vt)));
      a1 = _mm256_add_ps(a1, exp_keep_nan(_mm256_sub_ps(_mm256_loadu_ps(x + i + 8), vt)));
      a2 = _mm256_add_ps(a2, exp_keep_nan(_mm256_sub_ps(_mm256_loadu_ps(x + i + 16), vt)));
      a3 = _mm256_add_ps(a3, exp_keep_nan(_mm256_sub_ps(_mm256_loadu_ps(x + i + 24), vt)));
    }
    s += static_cast<double>(vec::hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3))));
  }
  for (; i < n; ++i) s += std::exp(static_cast<double>(x[i] - m));
  top = m;
  sum = s;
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

// The greatest value of x[0 … n), NaNs aside, and Σ e^(x − max), NaN when
// x holds a NaN (or +∞: ∞ − ∞), so that the row's log-softmax is NaN as
// libtorch's is.
void part_max_and_sum(const float* x, int64_t n, float& top, double& sum) {
#if defined(__x86_64__)
  if (has_avx2()) {
    part_max_and_sum_avx2(x, n, top, sum);
    return;
  }
#endif
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < n; ++i) m = x[i] > m ? x[i] : m;
  if (m == -std::numeric_limits<float>::infinity()) return all_lowest(x, n, top, sum);
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(x[i] - m));
  top = m;
  sum = s;
}

}  // namespace

void for_row_parts(int64_t rows, int64_t n, const std::function<void(int64_t, int64_t, int64_t, int64_t)>& f) {
  if (rows <= 0 || n <= 0) return;
  const int64_t parts = row_parts(n), tasks = rows * parts;
  Pool& pool = Pool::instance();
  pool.run(tasks, pool.chunks_for(tasks, 1, 1), [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t lo = (t % parts) * kRowPart;
      f(t, t / parts, lo, std::min(n, lo + kRowPart));
    }
  });
}

void log_softmax_rows(float* x, int64_t rows, int64_t n, int64_t ld) {
  if (rows <= 0 || n <= 0) return;
  const int64_t parts = row_parts(n), tasks = rows * parts;
  std::vector<float> tops(static_cast<std::size_t>(tasks));
  std::vector<double> sums(static_cast<std::size_t>(tasks));
  for_row_parts(rows, n, [&](int64_t t, int64_t r, int64_t lo, int64_t hi) {
    part_max_and_sum(x + r * ld + lo, hi - lo, tops[t], sums[t]);
  });
  // Each row's max and log Σ e^(x − max), its parts combined in their order.
  std::vector<float> top(static_cast<std::size_t>(rows)), log_sum(static_cast<std::size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    const float* row_tops = tops.data() + r * parts;
    const float m = *std::max_element(row_tops, row_tops + parts);
    double s = 0;
    for (int64_t p = 0; p < parts; ++p) {
      s += sums[r * parts + p] * std::exp(static_cast<double>(row_tops[p]) - static_cast<double>(m));
    }
    top[r] = m;
    log_sum[r] = static_cast<float>(std::log(s));
  }
  for_row_parts(rows, n, [&](int64_t, int64_t r, int64_t lo, int64_t hi) {
    float* xr = x + r * ld;
    const float m = top[r], l = log_sum[r];
    for (int64_t i = lo; i < hi; ++i) xr[i] = (xr[i] - m) - l;
  });
}

int64_t first_max(const float* p, int64_t n) {
  if (n <= 0) return 0;
  std::vector<int64_t> best(static_cast<std::size_t>(row_parts(n)));
  // Part 0 starts from p[0] as max_element does; the others take only a
  // value greater than every one before it, so a NaN is never taken there
  // either.
  for_row_parts(1, n, [&](int64_t q, int64_t, int64_t lo, int64_t hi) {
    int64_t b = q == 0 ? 0 : -1;
    float v = q == 0 ? p[0] : -std::numeric_limits<float>::infinity();
    for (int64_t i = q == 0 ? 1 : lo; i < hi; ++i) {
      if (v < p[i]) {
        v = p[i];
        b = i;
      }
    }
    best[q] = b;
  });
  int64_t b = best[0];
  for (std::size_t q = 1; q < best.size(); ++q) {
    if (best[q] >= 0 && p[b] < p[best[q]]) b = best[q];
  }
  return b;
}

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
