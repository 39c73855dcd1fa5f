/*
 * Implements the transformer building blocks declared in layers.hpp: linear products, norms,
 * activations, feed-forward, embeddings, multi-head attention, additive masks and sinusoidal
 * positions. It also implements the decoder cache that carries self-attention keys and values
 * across steps. A cached self-attention step first calls room_for_self to grow that layer's
 * buffers and get the slot for the new steps. The key and value products write into that slot, and
 * self_through then exposes every filled step to attention. After all layers, the caller calls
 * advance. Between steps, select_rows reorders the beams, copying filled steps in place where it
 * can.
 */
#include "layers/layers.hpp"

#include "kernels.hpp"
#include "kernels/attention.hpp"
#include "kernels/rows.hpp"

#include <ATen/ops/addmm.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/cos.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/exp.h>
#include <ATen/ops/full.h>
#include <ATen/ops/gelu.h>
#include <ATen/ops/layer_norm.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/relu.h>
#include <ATen/ops/rsqrt.h>
#include <ATen/ops/silu.h>
#include <ATen/ops/sin.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/tanh.h>
#include <ATen/ops/triu.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace transformers {

// Makes each row i take the contents of row rows[i]. An identity order leaves correctly sized
// tensors untouched. Float CPU buffers of a cache with steps set are permuted in place, copying
// only their filled steps. Every other tensor is replaced by an index_select.
void DecoderCache::select_rows(const at::Tensor& rows) {
  at::Tensor r = rows.to(at::kLong).contiguous();
  const int64_t* p = r.data_ptr<int64_t>();
  const int64_t n = r.numel();
  bool identity = true;
  // The identity test stops at the first row whose source is not itself.
  for (int64_t i = 0; i < n && identity; ++i) identity = p[i] == i;
  // In place, a row's filled steps move only where the row takes another's;
  // a source that is itself overwritten is kept aside first.
  std::vector<int64_t> moved, kept;
  // slot[s] is s's index in `kept`, or -1. Example p = [1,0,2]: moved = {0,1} and kept = {1,0}, so
  // both swapped rows read saved copies. With p = [0,0,2], row 0 keeps its own contents, so row 1
  // copies it directly and nothing is saved.
  std::vector<int64_t> slot(static_cast<std::size_t>(n), -1);
  for (int64_t i = 0; i < n; ++i) {
    if (p[i] == i) continue;
    moved.push_back(i);
    const int64_t s = p[i];
    // Each overwritten source is saved once however many rows take it. The range test keeps a bad
    // index from reaching `slot` before the check further down throws.
    if (s >= 0 && s < n && p[s] != s && slot[s] < 0) {
      slot[s] = static_cast<int64_t>(kept.size());
      kept.push_back(s);
    }
  }
  std::vector<at::Tensor*> in_place, selected;
  for (auto& t : tensors) {
    if (!t.defined()) continue;
    // Only tensors whose first dimension already equals n may be skipped on an identity order; any
    // others still pass through index_select.
    if (identity && t.size(0) == n) continue;
    // The in-place path relies on the [rows, heads, room, d] buffer layout of a cache whose steps
    // are counted.
    const bool own = steps >= 0 && t.is_cpu() && t.is_contiguous() && t.scalar_type() == at::kFloat && t.size(0) == n;
    (own ? in_place : selected).push_back(&t);
  }
  // A bad order changes nothing.
  if (!in_place.empty()) {
    for (int64_t i = 0; i < n; ++i) {
      if (p[i] < 0 || p[i] >= n) throw std::out_of_range("beam reordering: row out of range");
    }
  }
  for (at::Tensor* t : selected) *t = t->index_select(0, r.to(t->device()));
  // With no filled steps there is nothing to move in the buffers.
  if (in_place.empty() || steps == 0) return;
  // Each tensor on its own part of the pool: the copies of a long cache are
  // megabytes per step.
  kernels::parallel_for(static_cast<int64_t>(in_place.size()), 1, [&](int64_t t0, int64_t t1) {
    // The scratch buffer is per thread, so tensors handled in parallel never share it.
    thread_local std::vector<float> aside;
    for (int64_t ti = t0; ti < t1; ++ti) {
      at::Tensor& t = *in_place[static_cast<std::size_t>(ti)];
      const int64_t heads = t.size(1), room = t.size(2), d = t.size(3);
      // filled is one head's filled floats and row is one cache row's; a head starts room·d floats
      // after the previous one, so only its first steps·d floats are taken.
      const std::size_t filled = static_cast<std::size_t>(steps * d), row = static_cast<std::size_t>(heads) * filled;
      float* data = t.data_ptr<float>();
      if (aside.size() < kept.size() * row) aside.resize(kept.size() * row);
      // All saved sources are copied out before any row is written, so a source that a moved row
      // overwrites is still read with its old contents.
      for (std::size_t k = 0; k < kept.size(); ++k) {
        for (int64_t h = 0; h < heads; ++h) {
          std::memcpy(aside.data() + k * row + h * filled, data + (kept[k] * heads + h) * room * d,
                      filled * sizeof(float));
        }
      }
      for (int64_t i : moved) {
        const int64_t s = p[i];
        for (int64_t h = 0; h < heads; ++h) {
          // A source absent from `slot` keeps its own row, so its contents are never overwritten
          // and can be read from the buffer itself.
          const float* src = slot[s] >= 0 ? aside.data() + slot[s] * row + h * filled : data + (s * heads + h) * room * d;
          std::memcpy(data + (i * heads + h) * room * d, src, filled * sizeof(float));
        }
      }
    }
    // A long generation of many beams would leave each thread holding
    // megabytes; keep only a small buffer between steps.
    if (aside.size() > (std::size_t{1} << 20)) std::vector<float>().swap(aside);
  });
}

}  // namespace transformers

namespace transformers::layers {

// The expected shapes [out, in] and [out] are given to the reader with each name.
Linear Linear::read(WeightReader& w, const std::string& prefix, int64_t in, int64_t out, bool with_bias) {
  Linear l;
  l.weight = w.get(prefix + ".weight", {out, in});
  if (with_bias) l.bias = w.get(prefix + ".bias", {out});
  return l;
}

at::Tensor Linear::forward(const at::Tensor& x, const kernels::LinearOptions& options) const {
  // One matrix product over all rows and steps, reading the mapped weights
  // in place.
  return kernels::linear(x, weight, bias, options);
}

// The activation and destination lists may be shorter than the linears; missing entries mean no
// activation and a freshly allocated result. Results come back in the order of `linears`.
std::vector<at::Tensor> forward_all(const std::vector<const Linear*>& linears, const at::Tensor& x,
                                    const std::vector<kernels::Activation>& activations,
                                    const std::vector<at::Tensor>& into) {
  std::vector<kernels::Product> products;
  for (std::size_t i = 0; i < linears.size(); ++i) {
    products.push_back({linears[i]->weight, linears[i]->bias,
                        i < activations.size() ? activations[i] : kernels::Activation::None,
                        i < into.size() ? into[i] : at::Tensor()});
  }
  return kernels::linear_all(x, products);
}

LayerNorm LayerNorm::read(WeightReader& w, const std::string& prefix, int64_t d, double eps) {
  LayerNorm n;
  n.weight = w.get(prefix + ".weight", {d});
  n.bias = w.get(prefix + ".bias", {d});
  n.eps = eps;
  return n;
}

namespace {

// Whether our rows kernel takes x with this norm's weight and bias.
bool norm_rows_fit(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  // Bias dtype and device are not tested here; the caller's weights are taken to match the
  // weight's.
  return x.is_cpu() && x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat && weight.is_contiguous() &&
         bias.is_contiguous();
}

}  // namespace

// The kernel treats x as numel/d rows of d values, normalising over the last dimension as
// at::layer_norm does with {d}.
at::Tensor LayerNorm::forward(const at::Tensor& x) const {
  const int64_t d = weight.size(0);
  if (!norm_rows_fit(x, weight, bias)) return at::layer_norm(x, {d}, weight, bias, eps);
  at::Tensor xc = x.contiguous();
  at::Tensor y = at::empty_like(xc);
  kernels::layer_norm_rows(xc.data_ptr<float>(), weight.data_ptr<float>(), bias.data_ptr<float>(), eps,
                           y.data_ptr<float>(), xc.numel() / d, d);
  return y;
}

void LayerNorm::forward_(at::Tensor& x) const {
  const int64_t d = weight.size(0);
  // A non-contiguous x, or one whose size is not a multiple of d, falls back to forward. That
  // rebinds the caller's x to a new tensor instead of writing into the old one. The max guards the
  // modulo against d = 0.
  if (!norm_rows_fit(x, weight, bias) || !x.is_contiguous() || x.numel() % std::max<int64_t>(d, 1) != 0) {
    x = forward(x);
    return;
  }
  // Each row's moments are taken before any of its values is written.
  float* p = x.data_ptr<float>();
  kernels::layer_norm_rows(p, weight.data_ptr<float>(), bias.data_ptr<float>(), eps, p, x.numel() / d, d);
}

// The weight is read under the full name given, not a prefix with ".weight".
RmsNorm RmsNorm::read(WeightReader& w, const std::string& name, int64_t d, double eps) {
  RmsNorm n;
  n.weight = w.get(name, {d});
  n.eps = eps;
  return n;
}

at::Tensor RmsNorm::forward(const at::Tensor& x) const {
  const int64_t d = weight.size(0);
  // The fallback divides by the root of the mean of squares over the last dimension, then scales
  // by the weight. It subtracts no mean and adds no bias.
  if (!x.is_cpu() || x.scalar_type() != at::kFloat || weight.scalar_type() != at::kFloat || !weight.is_contiguous()) {
    at::Tensor variance = x.pow(2).mean(-1, true);
    return weight * (x * at::rsqrt(variance + eps));
  }
  at::Tensor xc = x.contiguous();
  at::Tensor y = at::empty_like(xc);
  kernels::rms_norm_rows(xc.data_ptr<float>(), weight.data_ptr<float>(), eps, y.data_ptr<float>(), xc.numel() / d, d);
  return y;
}

// Several names map to one value, and any other name yields an error result that carries the name.
runtime::Result<Activation, std::string> parse_activation(const std::string& name) {
  if (name == "relu") return Activation::Relu;
  if (name == "gelu") return Activation::Gelu;
  if (name == "gelu_new" || name == "gelu_fast" || name == "gelu_pytorch_tanh") return Activation::GeluNew;
  if (name == "silu" || name == "swish") return Activation::Silu;
  if (name == "tanh") return Activation::Tanh;
  return runtime::err("unsupported activation function " + name);
}

at::Tensor activate(Activation a, const at::Tensor& x) {
  switch (a) {
    case Activation::Relu: return at::relu(x);
    case Activation::Gelu: return at::gelu(x);
    // GeluNew and its aliases use the tanh approximation of GELU.
    case Activation::GeluNew: return at::gelu(x, "tanh");
    case Activation::Silu: return at::silu(x);
    case Activation::Tanh: return at::tanh(x);
  }
  // Reached only for a value outside the enumeration; x is returned unchanged.
  return x;
}

void activate_(Activation a, at::Tensor& x, const at::Tensor& gate) {
  const int64_t d = x.size(-1);
  // view, not reshape, so the in-place work is guaranteed to land in x's own storage.
  at::Tensor rows = x.view({-1, d});
  at::Tensor g = gate.defined() ? gate.reshape({-1, d}) : at::Tensor();
  // r0 is the first row of each range, used to take the same rows of the gate.
  kernels::for_row_ranges(rows, [&](int64_t r0, at::Tensor part) {
    switch (a) {
      case Activation::Relu: at::relu_(part); break;
      case Activation::Gelu: at::gelu_(part); break;
      case Activation::GeluNew: at::gelu_(part, "tanh"); break;
      case Activation::Silu: at::silu_(part); break;
      case Activation::Tanh: at::tanh_(part); break;
    }
    // The gate multiplies after the activation, giving act(x)·gate and not act(x·gate).
    if (g.defined()) part.mul_(g.narrow(0, r0, part.size(0)));
  });
}

namespace {

// The activations the products apply in their own pass.
std::optional<kernels::Activation> in_pass(Activation a) {
  switch (a) {
    case Activation::Relu: return kernels::Activation::Relu;
    case Activation::Gelu: return kernels::Activation::Gelu;
    case Activation::GeluNew: return kernels::Activation::GeluTanh;
    default: return std::nullopt;
  }
}

}  // namespace

// There are three routes. A fused activation with a gate runs fc1 and gate in one job, then
// multiplies. A fused activation without a gate hands both products and the residual to one
// kernel. Any other activation runs fc1 and then activates, in place when h is a contiguous float
// CPU tensor. Except for the single-kernel route, fc2 then runs with the residual added in its
// pass.
at::Tensor FeedForward::forward(const at::Tensor& x, const at::Tensor& residual) const {
  const std::optional<kernels::Activation> fused = in_pass(activation);
  at::Tensor h;
  if (fused && gate.weight.defined()) {
    // fc1 and the gate in one job, fc1 activated in its pass.
    std::vector<at::Tensor> hg = forward_all({&fc1, &gate}, x, {*fused, kernels::Activation::None});
    h = hg[0];
    const int64_t d = h.size(-1);
    // The gate's result has fc1's width, so both are handled as rows of d values.
    at::Tensor g = hg[1].reshape({-1, d});
    kernels::for_row_ranges(h.view({-1, d}), [&](int64_t r0, at::Tensor rows) {
      rows.mul_(g.narrow(0, r0, rows.size(0)));
    });
  } else if (fused) {
    return kernels::feed_forward(x, {fc1.weight, fc1.bias, *fused}, {fc2.weight, fc2.bias}, residual);
  } else {
    h = fc1.forward(x);
    if (h.is_cpu() && h.scalar_type() == at::kFloat && h.is_contiguous()) {
      activate_(activation, h, gate.weight.defined() ? gate.forward(x) : at::Tensor());
    } else {
      h = activate(activation, h);
      if (gate.weight.defined()) h = h * gate.forward(x);
    }
  }
  kernels::LinearOptions second;
  second.residual = residual;
  return fc2.forward(h, second);
}

// The direct path keeps libtorch's output shape, ids' shape plus d; ids [2, 3] give [2, 3, d].
at::Tensor Embedding::forward(const at::Tensor& ids) const {
  // The rows copied directly: a decoding step's few tokens took libtorch's
  // gather tens of microseconds.
  if (weight.dim() != 2 || !weight.is_cpu() || !weight.is_contiguous() || weight.scalar_type() != at::kFloat ||
      !ids.is_cpu() || ids.scalar_type() != at::kLong) {
    return at::embedding(weight, ids);
  }
  const at::Tensor idc = ids.contiguous();
  const int64_t n = weight.size(0), d = weight.size(1);
  auto sizes = idc.sizes().vec();
  sizes.push_back(d);
  at::Tensor out = at::empty(sizes, weight.options());
  const int64_t* id = idc.data_ptr<int64_t>();
  const float* w = weight.data_ptr<float>();
  float* o = out.data_ptr<float>();
  for (int64_t i = 0; i < idc.numel(); ++i) {
    // Ids are checked one at a time, so rows before a bad id are already copied when the exception
    // leaves, but the output tensor is then dropped.
    if (id[i] < 0 || id[i] >= n) {
      throw std::out_of_range("token id " + std::to_string(id[i]) + " is outside the embedding's " +
                              std::to_string(n) + " rows");
    }
    std::memcpy(o + i * d, w + id[i] * d, static_cast<std::size_t>(d) * sizeof(float));
  }
  return out;
}

MultiHeadAttention MultiHeadAttention::read(WeightReader& w, const std::string& prefix, int64_t d_model,
                                            int64_t heads, double scaling, bool with_bias,
                                            const std::vector<std::string>& names, int64_t inner_dim) {
  MultiHeadAttention a;
  // head_dim is inner/heads in integer division; an inner width not divisible by heads loses the
  // remainder.
  const int64_t inner = inner_dim > 0 ? inner_dim : d_model;
  a.heads = heads;
  a.head_dim = inner / heads;
  a.scaling = scaling;
  // names must hold at least four entries, in the order query, key, value, output, or at() throws.
  a.query = Linear::read(w, prefix + "." + names.at(0), d_model, inner, with_bias);
  a.key = Linear::read(w, prefix + "." + names.at(1), d_model, inner, with_bias);
  a.value = Linear::read(w, prefix + "." + names.at(2), d_model, inner, with_bias);
  a.output = Linear::read(w, prefix + "." + names.at(3), inner, d_model, with_bias);
  return a;
}

at::Tensor MultiHeadAttention::split_heads(const at::Tensor& x) const {
  // view needs the last dimension of x to be contiguous; the result is a transposed view, not a
  // copy.
  return x.view({x.size(0), x.size(1), heads, head_dim}).transpose(1, 2);
}

at::Tensor MultiHeadAttention::merge_heads(const at::Tensor& x) const {
  // reshape copies here because the transposed input is no longer contiguous.
  return x.transpose(1, 2).reshape({x.size(0), x.size(2), heads * head_dim});
}

at::Tensor MultiHeadAttention::attend_and_project(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                                  const at::Tensor& bias, double q_scale,
                                                  const at::Tensor& residual) const {
  kernels::LinearOptions o;
  o.residual = residual;
  // The kernel takes the query scale as a parameter and returns a tensor that goes straight to the
  // output projection, with no merge_heads.
  if (kernels::attention_fits(q, k, v, bias)) return output.forward(kernels::attention(q, k, v, bias, q_scale), o);
  // A scale of exactly 1.0, as for T5, skips the multiply.
  at::Tensor qs = q_scale != 1.0 ? q * q_scale : q;
  return output.forward(merge_heads(attend(qs, k, v, bias)), o);
}

at::Tensor MultiHeadAttention::self_attention(const at::Tensor& x, const at::Tensor& bias,
                                              const at::Tensor& residual) const {
  std::vector<at::Tensor> qkv = forward_all({&query, &key, &value}, x);
  return attend_and_project(split_heads(qkv[0]), split_heads(qkv[1]), split_heads(qkv[2]), bias, scaling, residual);
}

at::Tensor MultiHeadAttention::self_attention(const at::Tensor& x, const at::Tensor& bias, DecoderState& state,
                                              int64_t layer, const at::Tensor& residual) const {
  // Without a cache, the keys and values of x alone are used, with nothing kept.
  if (!state.cache) {
    std::vector<at::Tensor> qkv = forward_all({&query, &key, &value}, x);
    return attend_and_project(split_heads(qkv[0]), split_heads(qkv[1]), split_heads(qkv[2]), bias, scaling, residual);
  }
  // The step's keys and values go from their products straight into the
  // cache.
  const int64_t t = x.size(1);
  // Growing must come before self_through, which reads the buffers that growing may replace. Both
  // use the same count of past steps, which advance changes only after every layer.
  const KeyValue room = state.room_for_self(layer, x.size(0), heads, t, head_dim, x.options());
  const KeyValue kv = state.self_through(layer, t);
  at::Tensor y = kernels::attention_block(
      x, {{query.weight, query.bias}, {key.weight, key.bias, {}, room.key}, {value.weight, value.bias, {}, room.value}},
      heads, kv.key, kv.value, bias, scaling, {output.weight, output.bias}, residual);
  // An undefined result means the fused block does not take these tensors. The fallback below
  // writes the new keys and values into the same room and attends over all past + t steps.
  if (y.defined()) return y;
  std::vector<at::Tensor> qkv = forward_all({&query, &key, &value}, x, {}, {at::Tensor(), room.key, room.value});
  return attend_and_project(split_heads(qkv[0]), kv.key, kv.value, bias, scaling, residual);
}

KeyValue MultiHeadAttention::memory(const at::Tensor& states) const {
  // The heads are views of the products, not contiguous copies as in remember_all.
  std::vector<at::Tensor> kv = forward_all({&key, &value}, states);
  return {split_heads(kv[0]), split_heads(kv[1])};
}

at::Tensor MultiHeadAttention::cross_attention(const at::Tensor& x, const KeyValue& memory, const at::Tensor& bias,
                                               const at::Tensor& residual) const {
  // Only the query product runs here; the memory's keys and values are already split by heads.
  at::Tensor y = kernels::attention_block(x, {{query.weight, query.bias}}, heads, memory.key, memory.value, bias,
                                          scaling, {output.weight, output.bias}, residual);
  if (y.defined()) return y;
  return attend_and_project(split_heads(query.forward(x)), memory.key, memory.value, bias, scaling, residual);
}

at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias) {
  const int64_t rows = q.size(0), inputs = k.size(0);
  const int64_t heads = q.size(1), t = q.size(2), hd = q.size(3);
  // beams is the ratio of query rows to key rows, with the beams of input b in consecutive rows.
  const int64_t beams = rows / inputs;
  at::Tensor qq = q;
  if (beams > 1) {
    // The beams of one input become more query steps of that input, so that
    // the keys and values are read in place instead of copied per beam.
    qq = q.view({inputs, beams, heads, t, hd}).transpose(1, 2).reshape({inputs, heads, beams * t, hd});
  }
  at::Tensor scores = at::matmul(qq, k.transpose(-1, -2));
  if (bias.defined()) scores = scores + bias;
  at::Tensor probs = at::softmax(scores, -1);
  at::Tensor out = at::matmul(probs, v);
  // The inverse of the regrouping, back to [rows, heads, t, hd].
  if (beams > 1) out = out.view({inputs, heads, beams, t, hd}).transpose(1, 2).reshape({rows, heads, t, hd});
  return out;
}

// A finite lowest value, not minus infinity.
float mask_value() { return std::numeric_limits<float>::lowest(); }

at::Tensor padding_bias(const at::Tensor& mask) {
  if (mask.dim() == 2 && mask.is_cpu() && mask.scalar_type() == at::kLong) {
    // One pass instead of four tensor operations, at every decoding step.
    const at::Tensor m = mask.contiguous();
    // [rows, 1, 1, S] has the flat order of the [rows, S] mask, so the flat index i serves both.
    at::Tensor b = at::empty({m.size(0), 1, 1, m.size(1)}, at::TensorOptions().dtype(at::kFloat));
    const int64_t* keep = m.data_ptr<int64_t>();
    float* out = b.data_ptr<float>();
    const float low = mask_value();
    for (int64_t i = 0; i < m.numel(); ++i) out[i] = keep[i] != 0 ? 0.0f : low;
    return b;
  }
  // Any nonzero mask value counts as keep.
  at::Tensor keep = mask.to(at::kBool).view({mask.size(0), 1, 1, mask.size(1)});
  at::Tensor zero = at::zeros({}, at::TensorOptions().dtype(at::kFloat).device(mask.device()));
  at::Tensor low = at::full({}, mask_value(), at::TensorOptions().dtype(at::kFloat).device(mask.device()));
  return at::where(keep, zero, low);
}

// Query i sits at position past + i. triu from diagonal past + 1 masks every key after the query's
// own position. Example t = 2, past = 3: row 0 masks column 4 and row 1 masks none of its five.
at::Tensor causal_bias(int64_t t, int64_t past) {
  // A single new query may see every key, so no bias is built.
  if (t == 1) return {};
  at::Tensor m = at::full({t, past + t}, mask_value(), at::TensorOptions().dtype(at::kFloat));
  return at::triu(m, past + 1).view({1, 1, t, past + t});
}

at::Tensor sinusoidal_fairseq(const at::Tensor& positions, int64_t d, int64_t padding_idx) {
  const int64_t half = d / 2;
  auto f32 = at::TensorOptions().dtype(at::kFloat).device(positions.device());
  // The same fp32 operations as the table the reference builds, so the values
  // agree bit for bit.
  at::Tensor freq = at::exp(at::arange(half, f32) * static_cast<float>(-(std::log(10000.0) / (half - 1))));
  at::Tensor angles = positions.to(at::kFloat).unsqueeze(-1) * freq;
  at::Tensor emb = at::cat({at::sin(angles), at::cos(angles)}, -1);
  if (d % 2 == 1) {
    auto sizes = emb.sizes().vec();
    sizes.back() = 1;
    // An odd d gets one zero column after the sines and cosines.
    emb = at::cat({emb, at::zeros(sizes, f32)}, -1);
  }
  // Rows whose position equals padding_idx become all zero; a negative padding_idx keeps every
  // row.
  if (padding_idx >= 0) emb = emb * positions.ne(padding_idx).unsqueeze(-1).to(at::kFloat);
  return emb;
}

at::Tensor sinusoidal_table_pegasus(int64_t n, int64_t d) {
  // Angles in double, as the reference computes them, then fp32.
  at::Tensor table = at::empty({n, d}, at::TensorOptions().dtype(at::kFloat));
  float* out = table.data_ptr<float>();
  // sentinel is ceil(d/2), the first cosine column.
  const int64_t sentinel = d % 2 == 0 ? d / 2 : d / 2 + 1;
  for (int64_t p = 0; p < n; ++p) {
    for (int64_t j = 0; j < d; ++j) {
      // Example d = 4: j = 0 and 1 give sin p in column 0 and cos p in column 2. j = 2 and 3 give
      // sin(p/100) in column 1 and cos(p/100) in column 3.
      double angle = static_cast<double>(p) / std::pow(10000.0, 2.0 * static_cast<double>(j / 2) / static_cast<double>(d));
      if (j % 2 == 0) out[p * d + j / 2] = static_cast<float>(std::sin(angle));
      else out[p * d + sentinel + j / 2] = static_cast<float>(std::cos(angle));
    }
  }
  return table;
}

int64_t DecoderState::past() const {
  if (!cache) return 0;
  // A buffered cache counts its steps. An unbuffered one holds exactly its steps along dimension 2
  // of its first tensor.
  if (cache->steps >= 0) return cache->steps;
  if (cache->tensors.empty() || !cache->tensors[0].defined()) return 0;
  return cache->tensors[0].size(2);
}

KeyValue DecoderState::room_for_self(int64_t layer, int64_t rows, int64_t heads, int64_t t, int64_t d,
                                     const at::TensorOptions& options) {
  // A steps value of -1, an unbuffered cache, counts as no past steps.
  const int64_t past = cache->steps < 0 ? 0 : cache->steps, need = past + t;
  auto grown = [&](at::Tensor& buffer) {
    // A buffer is replaced when missing, too short for past + t, or sized for another number of
    // rows.
    if (!buffer.defined() || buffer.size(2) < need || buffer.size(0) != rows) {
      // Room for twice the steps so far: a long generation copies its
      // cache a few times, not at every step.
      const int64_t room = std::max<int64_t>({need, 2 * past, 16});
      at::Tensor bigger = at::empty({rows, heads, room, d}, options);
      // Only the filled steps are copied into the new buffer.
      if (past > 0) bigger.narrow(2, 0, past).copy_(buffer.narrow(2, 0, past));
      buffer = bigger;
    }
    return buffer.narrow(2, past, t);
  };
  // A layer's key is tensors[2·layer] and its value tensors[2·layer + 1]; the cache must be sized
  // by init first.
  return {grown(cache->tensors[2 * layer]), grown(cache->tensors[2 * layer + 1])};
}

KeyValue DecoderState::self_through(int64_t layer, int64_t t) const {
  const int64_t need = (cache->steps < 0 ? 0 : cache->steps) + t;
  return {cache->tensors[2 * layer].narrow(2, 0, need), cache->tensors[2 * layer + 1].narrow(2, 0, need)};
}

void DecoderState::advance(int64_t t) {
  // Called once per step, after every layer, so that each layer sees the same past.
  if (cache) cache->steps = (cache->steps < 0 ? 0 : cache->steps) + t;
}

void DecoderState::init() {
  if (!cache) return;
  // Entries are cleared only when the count differs from 2·layers; a cache already sized keeps its
  // contents.
  if (cache->tensors.size() != static_cast<std::size_t>(2 * layers)) cache->tensors.assign(2 * layers, {});
  if (cache->per_input.size() != static_cast<std::size_t>(2 * layers)) cache->per_input.assign(2 * layers, {});
}

KeyValue DecoderState::self(int64_t layer) const {
  return {cache->tensors[2 * layer], cache->tensors[2 * layer + 1]};
}

void DecoderState::set_self(int64_t layer, const KeyValue& kv) {
  cache->tensors[2 * layer] = kv.key;
  cache->tensors[2 * layer + 1] = kv.value;
}

bool DecoderState::has_memory() const {
  // Only the first layer's entry is tested; remember_all fills every layer together.
  return cache && !cache->per_input.empty() && cache->per_input[0].defined();
}

KeyValue DecoderState::memory(int64_t layer) const {
  return {cache->per_input[2 * layer], cache->per_input[2 * layer + 1]};
}

void remember_all(DecoderState& state, const std::vector<const MultiHeadAttention*>& attentions,
                  const at::Tensor& states) {
  // Key and value alternate, so product u belongs to attention u/2.
  std::vector<const Linear*> linears;
  for (const MultiHeadAttention* a : attentions) {
    linears.push_back(&a->key);
    linears.push_back(&a->value);
  }
  std::vector<at::Tensor> kv = forward_all(linears, states);
  // Kept head by head: every step reads each head's keys and values, and in
  // the products' layout a head's rows lie a whole width apart, one page
  // each at the real models' widths.
  std::vector<at::Tensor> heads(kv.size());
  kernels::parallel_for(static_cast<int64_t>(kv.size()), 1, [&](int64_t t0, int64_t t1) {
    for (int64_t t = t0; t < t1; ++t) {
      const auto u = static_cast<std::size_t>(t);
      heads[u] = attentions[u / 2]->split_heads(kv[u]).contiguous();
    }
  });
  for (std::size_t i = 0; i < attentions.size(); ++i) {
    // The cache's per_input list must already be sized for the layers, as init does.
    state.set_memory(static_cast<int64_t>(i), {heads[2 * i], heads[2 * i + 1]});
  }
}

void DecoderState::set_memory(int64_t layer, const KeyValue& kv) {
  cache->per_input[2 * layer] = kv.key;
  cache->per_input[2 * layer + 1] = kv.value;
}

}  // namespace transformers::layers
