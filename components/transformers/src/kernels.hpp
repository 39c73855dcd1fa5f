#pragma once
// The matrix product of a linear layer: y = x·wᵀ + bias for x [rows, in] and
// w [out, in] (fp32 weights read in place).
#include <ATen/core/Tensor.h>

namespace transformers::kernels {

// Up to this many rows (beams of one decoding step), a kernel that streams
// the weight once instead of BLAS.
constexpr int64_t kSkinnyRows = 8;

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

// The threads the products run on (the caller's included); 1 at first.
void set_threads(int n);
int threads();

}  // namespace transformers::kernels
