#pragma once
// Operations on each row of a [rows, d] float matrix (contiguous), split over
// the pool when the matrix is large: the norms, and an element-wise function
// of a libtorch tensor applied part by part.
#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace transformers::kernels {

// out = (x − mean)/√(var + eps)·w + b, row by row (out may be x).
void layer_norm_rows(const float* x, const float* w, const float* b, double eps, float* out, int64_t rows, int64_t d);

// out = w·x/√(mean(x²) + eps), row by row (out may be x).
void rms_norm_rows(const float* x, const float* w, double eps, float* out, int64_t rows, int64_t d);

// A long row (a vocabulary) is read in parts of this many values on the
// pool: 64 KB of floats, in a core's L2 between a part's passes. The parts do
// not depend on the threads, so neither do the results.
constexpr int64_t kRowPart = 16 * 1024;

// The parts of a row of n values.
inline int64_t row_parts(int64_t n) { return std::max<int64_t>(1, (n + kRowPart - 1) / kRowPart); }

// f(task, row, lo, hi) for each part [lo, hi) of each of `rows` rows of n
// values, on the pool; task = row · row_parts(n) + the part's index.
void for_row_parts(int64_t rows, int64_t n, const std::function<void(int64_t, int64_t, int64_t, int64_t)>& f);

// x = log_softmax(x) row by row, in place, for rows of n floats ld apart.
void log_softmax_rows(float* x, int64_t rows, int64_t n, int64_t ld);

// The index of the first greatest of p[0 … n) as std::max_element finds it.
int64_t first_max(const float* p, int64_t n);

// f(r0, rows) on consecutive row ranges of t (2-D, contiguous; rows is
// t.narrow(0, r0, n)), in parallel when t is large; f runs under
// InferenceMode on every thread.
void for_row_ranges(const at::Tensor& t, const std::function<void(int64_t r0, at::Tensor rows)>& f);

}  // namespace transformers::kernels
