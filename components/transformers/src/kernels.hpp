#pragma once
// The matrix product of a linear layer: y = x·wᵀ + bias for x [rows, in] and
// w [out, in] (fp32 weights read in place).
#include <ATen/core/Tensor.h>

#include <functional>

namespace transformers::kernels {

// Up to this many rows (beams of one decoding step), a kernel that streams
// the weight once instead of BLAS.
constexpr int64_t kSkinnyRows = 8;

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

// The threads the products run on (the caller's included); 1 at first.
void set_threads(int n);
int threads();

// f(begin, end) over [0, n) in chunks of at least `grain`, on the same pool
// (the caller takes chunks too). f runs outside the caller's InferenceMode.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

}  // namespace transformers::kernels
