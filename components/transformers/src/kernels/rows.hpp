#pragma once
// Operations on each row of a [rows, d] float matrix (contiguous), split over
// the pool when the matrix is large: the norms, and an element-wise function
// of a libtorch tensor applied part by part.
#include <ATen/core/Tensor.h>

#include <functional>

namespace transformers::kernels {

// out = (x − mean)/√(var + eps)·w + b, row by row (out may be x).
void layer_norm_rows(const float* x, const float* w, const float* b, double eps, float* out, int64_t rows, int64_t d);

// out = w·x/√(mean(x²) + eps), row by row (out may be x).
void rms_norm_rows(const float* x, const float* w, double eps, float* out, int64_t rows, int64_t d);

// x = log_softmax(x) row by row, in place, for rows of n floats ld apart. A
// long row (a vocabulary) is split over the pool; its parts are of a fixed
// size, so the result does not depend on the threads.
void log_softmax_rows(float* x, int64_t rows, int64_t n, int64_t ld);

// The index of the first greatest of p[0 … n) as std::max_element finds it,
// a long row split over the pool.
int64_t first_max(const float* p, int64_t n);

// f(r0, rows) on consecutive row ranges of t (2-D, contiguous; rows is
// t.narrow(0, r0, n)), in parallel when t is large; f runs under
// InferenceMode on every thread.
void for_row_ranges(const at::Tensor& t, const std::function<void(int64_t r0, at::Tensor rows)>& f);

}  // namespace transformers::kernels
