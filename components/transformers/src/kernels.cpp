// The linear layers' products on a pool of our own (libtorch and OpenBLAS
// stay on one thread each, so that no two pools fight over the cores).
#include "kernels.hpp"

#include <ATen/TensorOperators.h>
#include <ATen/ops/addmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/relu.h>

#include "kernels/attention.hpp"
#include "kernels/matmul.hpp"
#include "kernels/pool.hpp"

namespace transformers::kernels {

void set_threads(int n) { Pool::instance().set_threads(n); }
int threads() { return Pool::instance().threads(); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  Pool& pool = Pool::instance();
  pool.run(n, pool.chunks_for(n, grain), f);
}

namespace {

// Whether the products of our own take these: fp32 on the CPU, the weight
// and bias contiguous.
bool ours(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  return x.scalar_type() == at::kFloat && x.is_cpu() && weight.scalar_type() == at::kFloat && weight.is_cpu() &&
         weight.is_contiguous() && (!bias.defined() || (bias.is_contiguous() && bias.scalar_type() == at::kFloat));
}

const float* data_or_null(const at::Tensor& t) { return t.defined() ? t.data_ptr<float>() : nullptr; }

// Whether a residual can be added in the pass of a product with rows × out
// results: none, or fp32 on the CPU, contiguous, of that many values.
bool residual_fits(const at::Tensor& r, int64_t rows, int64_t out) {
  return !r.defined() || (r.is_contiguous() && r.scalar_type() == at::kFloat && r.is_cpu() && r.numel() == rows * out);
}

// A product's bias and activation, and the residual (rows `out` apart) when
// given, as its pass applies them.
Epilogue epilogue_of(const Product& p, const at::Tensor& residual = {}, int64_t out = 0) {
  Epilogue e;
  e.bias = data_or_null(p.bias);
  e.activation = p.activation;
  if (residual.defined()) {
    e.residual = residual.data_ptr<float>();
    e.ldr = out;
  }
  return e;
}

// Whether p's results for a step of x [B, 1, in] (up to 8 rows) can be
// streamed straight into its `into` [B, heads, 1, d]: row b's head h at
// into[b][h][0].
bool writes_into_heads(const at::Tensor& x, const Product& p) {
  const at::Tensor& into = p.into;
  return into.defined() && x.dim() == 3 && x.size(1) == 1 && x.size(0) > 0 && x.size(0) <= kStreamRows &&
         into.dim() == 4 && into.size(0) == x.size(0) && into.size(2) == 1 &&
         into.size(1) * into.size(3) == p.weight.size(0) && into.size(3) > 0 && into.stride(3) == 1 &&
         into.scalar_type() == at::kFloat && into.is_cpu();
}

// The streaming target of p writing c, or, when `heads`, its `into` by heads.
StreamTarget stream_target(const Product& p, int64_t in, float* c, const Epilogue& e, bool heads) {
  StreamTarget t{p.weight.data_ptr<float>(), in, p.weight.size(0), c, e};
  if (heads) {
    t.c = p.into.data_ptr<float>();
    t.ldc = p.into.stride(0);
    t.block = p.into.size(3);
    t.block_ld = p.into.stride(1);
  }
  return t;
}

// The products of x [..., in] (contiguous) with each weight on our kernels,
// each with its epilogue, into outputs of x's leading shape: no reshape or
// view around them, as a decoding step runs a hundred and more of these.
std::vector<at::Tensor> products(const at::Tensor& x, const std::vector<Product>& ps, const std::vector<Epilogue>& es) {
  const int64_t in = x.size(-1), rows = in > 0 ? x.numel() / in : 0;
  const at::Tensor& xc = x.is_contiguous() ? x : x.contiguous();
  // One step's keys or values are streamed straight into their place.
  std::vector<at::Tensor> ys;
  std::vector<bool> in_place;
  auto sizes = x.sizes().vec();
  for (const Product& p : ps) {
    sizes.back() = p.weight.size(0);
    in_place.push_back(writes_into_heads(x, p));
    ys.push_back(in_place.back() ? p.into : at::empty(sizes, x.options()));
  }
  if (rows == 0) return ys;
  if (rows <= kStreamRows) {
    std::vector<StreamTarget> targets;
    for (std::size_t i = 0; i < ps.size(); ++i) {
      targets.push_back(stream_target(ps[i], in, ys[i].data_ptr<float>(), es[i], in_place[i]));
    }
    stream_rows_all(rows, in, xc.data_ptr<float>(), targets.data(), static_cast<int64_t>(targets.size()), true);
    return ys;
  }
  std::vector<GemmTarget> targets;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const int64_t out = ps[i].weight.size(0);
    targets.push_back({MatrixB{ps[i].weight.data_ptr<float>(), in, BLayout::NK}, out, ys[i].data_ptr<float>(), out,
                       es[i]});
  }
  gemm_all(rows, in, xc.data_ptr<float>(), in, targets.data(), static_cast<int64_t>(targets.size()), true);
  return ys;
}

}  // namespace

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                  const LinearOptions& options) {
  const int64_t in = weight.size(1), out = weight.size(0);
  const int64_t rows = in > 0 ? x.numel() / in : 0;
  const at::Tensor residual =
      options.residual.defined() && !options.residual.is_contiguous() ? options.residual.contiguous() : options.residual;
  const bool plain = x.dim() >= 1 && x.size(-1) == in && ours(x, weight, bias) &&
                     residual_fits(residual, rows, out) && (!residual.defined() || residual.size(-1) == out);
  if (!plain) {
    auto sizes = x.sizes().vec();
    at::Tensor flat = x.reshape({-1, in});
    at::Tensor y = bias.defined() ? at::addmm(bias, flat, weight.t()) : at::mm(flat, weight.t());
    switch (options.activation) {
      case Activation::None: break;
      case Activation::Relu: y = at::relu(y); break;
      case Activation::Gelu: y = at::gelu(y); break;
      case Activation::GeluTanh: y = at::gelu(y, "tanh"); break;
    }
    if (residual.defined()) y = y + residual.reshape({-1, out});
    sizes.back() = out;
    return y.view(sizes);
  }
  const Product p{weight, bias, options.activation};
  return products(x, {p}, {epilogue_of(p, residual, out)}).front();
}

namespace {

// The products whose `into` was not written directly: their results copied
// there, split by heads.
std::vector<at::Tensor> placed(const std::vector<Product>& ps, std::vector<at::Tensor> ys) {
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const at::Tensor& into = ps[i].into;
    if (!into.defined() || ys[i].is_same(into)) continue;
    into.copy_(ys[i].view({into.size(0), into.size(2), into.size(1), into.size(3)}).transpose(1, 2));
    ys[i] = into;
  }
  return ys;
}

}  // namespace

at::Tensor feed_forward(const at::Tensor& x, const Product& up, const Product& down, const at::Tensor& residual) {
  const int64_t in = x.dim() >= 1 ? x.size(-1) : 0, hidden = up.weight.size(0), out = down.weight.size(0);
  const int64_t rows = in > 0 ? x.numel() / in : 0;
  const bool direct = rows >= 1 && rows <= kStreamRows && hidden % 8 == 0 && up.weight.size(1) == in &&
                      down.weight.size(1) == hidden && ours(x, up.weight, up.bias) && ours(x, down.weight, down.bias) &&
                      residual_fits(residual, rows, out);
  if (!direct) {
    LinearOptions first, second;
    first.activation = up.activation;
    second.activation = down.activation;
    second.residual = residual;
    return linear(linear(x, up.weight, up.bias, first), down.weight, down.bias, second);
  }
  const at::Tensor& xc = x.is_contiguous() ? x : x.contiguous();
  thread_local std::vector<float> buffer;
  float* between = line_aligned(buffer, static_cast<std::size_t>(rows * hidden));
  const StreamTarget first{up.weight.data_ptr<float>(), in, hidden, between, epilogue_of(up), 8, 8, 8 * rows};
  stream_rows_all(rows, in, xc.data_ptr<float>(), &first, 1, true);
  auto sizes = x.sizes().vec();
  sizes.back() = out;
  at::Tensor y = at::empty(sizes, x.options());
  const StreamTarget second{down.weight.data_ptr<float>(), hidden, out, y.data_ptr<float>(),
                            epilogue_of(down, residual, out)};
  stream_rows_all(rows, hidden, between, &second, 1, true, true);
  return y;
}

at::Tensor attention_block(const at::Tensor& x, const std::vector<Product>& ps, int64_t heads, const at::Tensor& k,
                           const at::Tensor& v, const at::Tensor& bias, double scale, const Product& output,
                           const at::Tensor& residual) {
  if (ps.empty() || heads <= 0 || x.dim() != 3 || x.size(1) != 1 || x.size(0) < 1 || x.size(0) > kStreamRows) {
    return {};
  }
  const int64_t rows = x.size(0), in = x.size(2), out = ps[0].weight.size(0), d = out / heads;
  if (d <= 0 || d * heads != out || ps[0].into.defined()) return {};
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const Product& p = ps[i];
    if (!ours(x, p.weight, p.bias) || p.weight.dim() != 2 || p.weight.size(1) != in || p.weight.size(0) != out) {
      return {};
    }
    if (i > 0 && (!writes_into_heads(x, p) || p.into.size(1) != heads)) return {};
  }
  if (!attention_fits(rows, heads, d, k, v, bias) || v.size(3) != d) return {};
  // The output product reads the heads interleaved by eight, as they are written.
  const int64_t n = output.weight.defined() && output.weight.dim() == 2 ? output.weight.size(0) : 0;
  if (n <= 0 || out % 8 != 0 || output.weight.size(1) != out || output.into.defined() ||
      !ours(x, output.weight, output.bias)) {
    return {};
  }
  if (!residual_fits(residual, rows, n)) return {};
  const at::Tensor& xc = x.is_contiguous() ? x : x.contiguous();
  // The queries and the heads' results stay within the job: buffers of the
  // calling thread rather than tensors of a step's own.
  thread_local std::vector<float> queries, merged;
  float* q = line_aligned(queries, static_cast<std::size_t>(rows * out));
  std::vector<StreamTarget> targets;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    targets.push_back(stream_target(ps[i], in, q, epilogue_of(ps[i]), i > 0));
  }
  float* heads_out = line_aligned(merged, static_cast<std::size_t>(rows * out));
  AttentionTasks tasks(Heads{q, {rows, heads, 1, d}, {out, d, out, 1}}, k, v, bias, scale, heads_out);
  tasks.interleaved = true;
  at::Tensor y = at::empty({rows, 1, n}, x.options());
  const StreamTarget last = stream_target(output, out, y.data_ptr<float>(), epilogue_of(output, residual, n), false);
  AfterStream after;
  after.tasks = tasks.count();
  after.rows = d;
  after.first_row = [&](int64_t task) { return task % heads * d; };
  after.run = [&](int64_t task) { tasks.run(task, task + 1); };
  after.last = &last;
  after.last_depth = out;
  after.last_input = heads_out;
  stream_rows_then(rows, in, xc.data_ptr<float>(), targets.data(), static_cast<int64_t>(targets.size()), after);
  return y;
}

std::vector<at::Tensor> linear_all(const at::Tensor& x, const std::vector<Product>& products_of_x) {
  bool plain = x.dim() >= 1;
  for (const Product& p : products_of_x) plain = plain && x.size(-1) == p.weight.size(1) && ours(x, p.weight, p.bias);
  std::vector<at::Tensor> ys;
  if (!plain) {
    for (const Product& p : products_of_x) {
      LinearOptions o;
      o.activation = p.activation;
      ys.push_back(linear(x, p.weight, p.bias, o));
    }
    return placed(products_of_x, std::move(ys));
  }
  std::vector<Epilogue> epilogues;
  for (const Product& p : products_of_x) epilogues.push_back(epilogue_of(p));
  return placed(products_of_x, products(x, products_of_x, epilogues));
}

}  // namespace transformers::kernels
