// The linear layers' products on a pool of our own (libtorch and OpenBLAS
// stay on one thread each, so that no two pools fight over the cores).
#include "kernels.hpp"

#include <ATen/TensorOperators.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/relu.h>

#include "kernels/matmul.hpp"
#include "kernels/pool.hpp"

namespace transformers::kernels {

void set_threads(int n) { Pool::instance().set_threads(n); }
int threads() { return Pool::instance().threads(); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  Pool& pool = Pool::instance();
  pool.run(n, pool.chunks_for(n, grain), f);
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                  const LinearOptions& options) {
  const int64_t rows = x.size(0), in = x.size(1), out = weight.size(0);
  const at::Tensor& residual = options.residual;
  const bool plain = x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat && x.is_cpu() &&
                     weight.is_cpu() && weight.is_contiguous() &&
                     (!bias.defined() || (bias.is_contiguous() && bias.scalar_type() == at::kFloat)) &&
                     (!residual.defined() || (residual.is_contiguous() && residual.scalar_type() == at::kFloat &&
                                              residual.dim() == 2 && residual.size(0) == rows &&
                                              residual.size(1) == out));
  if (!plain) {
    at::Tensor y = bias.defined() ? at::addmm(bias, x, weight.t()) : at::mm(x, weight.t());
    if (options.relu) y = at::relu(y);
    if (residual.defined()) y = y + residual;
    return y;
  }
  at::Tensor xc = x.contiguous();
  at::Tensor y = at::empty({rows, out}, x.options());
  Epilogue e;
  e.bias = bias.defined() ? bias.data_ptr<float>() : nullptr;
  e.relu = options.relu;
  if (residual.defined()) {
    e.residual = residual.data_ptr<float>();
    e.ldr = out;
  }
  if (rows == 0) return y;
  const float* w = weight.data_ptr<float>();
  if (rows <= kStreamRows) {
    stream_rows(rows, out, in, xc.data_ptr<float>(), w, in, y.data_ptr<float>(), e, true);
  } else {
    gemm(rows, out, in, xc.data_ptr<float>(), in, MatrixB{w, in, BLayout::NK}, y.data_ptr<float>(), out, e, true);
  }
  return y;
}

std::vector<at::Tensor> linear_all(const at::Tensor& x, const std::vector<Product>& products) {
  const int64_t rows = x.size(0), in = x.size(1);
  bool plain = x.scalar_type() == at::kFloat && x.is_cpu() && rows >= 1;
  for (const Product& p : products) {
    plain = plain && p.weight.scalar_type() == at::kFloat && p.weight.is_cpu() && p.weight.is_contiguous() &&
            (!p.bias.defined() || (p.bias.is_contiguous() && p.bias.scalar_type() == at::kFloat));
  }
  std::vector<at::Tensor> ys;
  if (!plain) {
    for (const Product& p : products) ys.push_back(linear(x, p.weight, p.bias));
    return ys;
  }
  at::Tensor xc = x.contiguous();
  for (const Product& p : products) ys.push_back(at::empty({rows, p.weight.size(0)}, x.options()));
  if (rows <= kStreamRows) {
    std::vector<StreamTarget> targets;
    for (std::size_t i = 0; i < products.size(); ++i) {
      const Product& p = products[i];
      targets.push_back({p.weight.data_ptr<float>(), p.weight.size(0),
                         p.bias.defined() ? p.bias.data_ptr<float>() : nullptr, ys[i].data_ptr<float>()});
    }
    stream_rows_all(rows, in, xc.data_ptr<float>(), targets.data(), static_cast<int64_t>(targets.size()), true);
    return ys;
  }
  std::vector<GemmTarget> targets;
  for (std::size_t i = 0; i < products.size(); ++i) {
    const Product& p = products[i];
    Epilogue e;
    e.bias = p.bias.defined() ? p.bias.data_ptr<float>() : nullptr;
    const int64_t out = p.weight.size(0);
    targets.push_back({MatrixB{p.weight.data_ptr<float>(), in, BLayout::NK}, out, ys[i].data_ptr<float>(), out, e});
  }
  gemm_all(rows, in, xc.data_ptr<float>(), in, targets.data(), static_cast<int64_t>(targets.size()), true);
  return ys;
}

}  // namespace transformers::kernels
