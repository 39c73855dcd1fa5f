#include "models/long_t5.hpp"

#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/constant_pad_nd.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/floor.h>
#include <ATen/ops/full_like.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/maximum.h>
#include <ATen/ops/ones_like.h>
#include <ATen/ops/scalar_tensor.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "kernels.hpp"
#include "kernels/attention.hpp"
#include "kernels/matmul.hpp"
#include "models/t5.hpp"

namespace transformers::models {

namespace {

// What a masked score gets added: large enough to vanish in the softmax,
// small enough to stay finite with the position bias added.
constexpr double kMasked = -1e10;

at::Tensor additive(const at::Tensor& keep) {
  at::Tensor zero = at::scalar_tensor(0.0, at::TensorOptions().dtype(at::kFloat).device(keep.device()));
  at::Tensor low = at::scalar_tensor(kMasked, at::TensorOptions().dtype(at::kFloat).device(keep.device()));
  return at::where(keep, zero, low);
}

}  // namespace

TransientGlobalAttention TransientGlobalAttention::read(WeightReader& w, const std::string& prefix,
                                                        const T5Config& c, bool first_layer) {
  TransientGlobalAttention a;
  const int64_t d = c.d_model, inner = c.num_heads * c.d_kv, B = c.relative_attention_num_buckets;
  a.q = layers::Linear::read(w, prefix + ".q", d, inner, false);
  a.k = layers::Linear::read(w, prefix + ".k", d, inner, false);
  a.v = layers::Linear::read(w, prefix + ".v", d, inner, false);
  a.o = layers::Linear::read(w, prefix + ".o", inner, d, false);
  a.global_input_norm = layers::RmsNorm::read(w, prefix + ".global_input_layer_norm.weight", d, c.layer_norm_epsilon);
  if (first_layer) {
    a.relative_bias = w.get(prefix + ".relative_attention_bias.weight", {B, c.num_heads});
    a.global_relative_bias = w.get(prefix + ".global_relative_attention_bias.weight", {B, c.num_heads});
  }
  a.heads = c.num_heads;
  a.head_dim = c.d_kv;
  a.block_len = c.local_radius + 1;
  a.global_block_size = c.global_block_size;
  a.buckets = B;
  a.max_distance = c.relative_attention_max_distance;
  return a;
}

TransientGlobalContext TransientGlobalAttention::context(const at::Tensor& mask_in) const {
  TransientGlobalContext ctx;
  const int64_t rows = mask_in.size(0), S = mask_in.size(1), L = block_len, gbs = global_block_size;
  const auto dev = mask_in.device();
  auto longs = at::TensorOptions().dtype(at::kLong).device(dev);
  auto floats = at::TensorOptions().dtype(at::kFloat).device(dev);
  at::Tensor mask = mask_in.ne(0).to(at::kLong);
  ctx.length = S;
  ctx.blocks = (S + L - 1) / L;
  ctx.globals = S / gbs;
  ctx.token_mask = mask;

  // Global block of each token: its index / block size, counted in float as
  // the reference counts it; padding has none, and the tokens after the last
  // full block join it.
  at::Tensor step = at::full_like(mask, 1, floats) / static_cast<double>(gbs);
  at::Tensor fixed = at::cumsum(step, 1) - step;
  at::Tensor ids = at::floor(fixed).to(at::kLong);
  ids = ids * mask + (mask - 1);
  at::Tensor ends = (at::arange(S, longs) % gbs).eq(gbs - 1).unsqueeze(0);
  at::Tensor full_blocks = (ends & ids.ge(0)).sum(-1, true) - 1;
  ids = at::where(ids.lt(full_blocks), ids, full_blocks);
  ctx.block_ids = ids;
  const int64_t G = ctx.globals;
  at::Tensor highest = std::get<0>(ids.max(-1, true));  // [rows, 1]
  ctx.segment_valid = at::arange(G, longs).unsqueeze(0).le(highest).view({rows, 1, 1, G});

  // Local reach: a key within the radius, in the text and not padding.
  const int64_t nb = ctx.blocks;
  at::Tensor blocked = at::constant_pad_nd(mask, {0, nb * L - S}, 0).view({rows, nb, L});
  at::Tensor three = at::constant_pad_nd(mask, {L, nb * L - S + L}, 0).unfold(1, 3 * L, L);  // [rows, nb, 3L]
  at::Tensor pos = at::arange(3 * L, longs);
  at::Tensor rel = pos.unsqueeze(0) - (pos.slice(0, L, 2 * L)).unsqueeze(1);  // [L, 3L]: key − query
  at::Tensor near = rel.abs().lt(L);
  ctx.local_keep = (blocked.unsqueeze(-1).ne(0) & three.unsqueeze(-2).ne(0) & near).unsqueeze(1);

  at::Tensor local = relative_position_bucket(rel, true, buckets, max_distance);
  ctx.local_bias = at::embedding(relative_bias, local).permute({2, 0, 1}).unsqueeze(0).unsqueeze(2);
  // Bias to global g of a token in block b (−1 for none) by g − b, from
  // −(G − 1) to G.
  at::Tensor distance = at::arange(-(G - 1), G + 1, longs);
  ctx.side_table = at::embedding(global_relative_bias, relative_position_bucket(distance, true, buckets, max_distance));
  return ctx;
}

at::Tensor TransientGlobalAttention::forward(const at::Tensor& x, const TransientGlobalContext& ctx) const {
  const int64_t rows = x.size(0), S = x.size(1), H = heads, dh = head_dim, L = block_len;
  const int64_t nb = ctx.blocks, G = ctx.globals, total = nb * L;
  auto split = [&](const at::Tensor& t) { return t.view({rows, -1, H, dh}).transpose(1, 2); };
  std::vector<at::Tensor> qkv = layers::forward_all({&this->q, &this->k, &this->v}, x);
  at::Tensor q = split(qkv[0]);
  at::Tensor k = split(qkv[1]);
  at::Tensor v = split(qkv[2]);

  at::Tensor side_k, side_v;
  if (G > 0) {
    // A global token is the sum of its block's tokens, RMS-normed.
    at::Tensor slot = at::where(ctx.block_ids.ge(0), ctx.block_ids, at::full_like(ctx.block_ids, G));
    at::Tensor sums = at::zeros({rows, G + 1, x.size(2)}, x.options());
    sums.scatter_add_(1, slot.unsqueeze(-1).expand({rows, S, x.size(2)}), x);
    at::Tensor globals = global_input_norm.forward(sums.slice(1, 0, G));
    std::vector<at::Tensor> side = layers::forward_all({&this->k, &this->v}, globals);
    side_k = split(side[0]);  // [rows, H, G, dh]
    side_v = split(side[1]);
  }

  // Zero blocks around the keys so that every block has two neighbours.
  at::Tensor qp = at::constant_pad_nd(q, {0, 0, 0, total - S}, 0).contiguous();
  at::Tensor kp = at::constant_pad_nd(k, {0, 0, L, total - S + L}, 0).contiguous();
  at::Tensor vp = at::constant_pad_nd(v, {0, 0, L, total - S + L}, 0).contiguous();
  at::Tensor ids = at::constant_pad_nd(ctx.block_ids, {0, total - S}, -1);
  at::Tensor tokens = at::constant_pad_nd(ctx.token_mask, {0, total - S}, 0);
  if (qp.is_cpu() && qp.scalar_type() == at::kFloat && (G == 0 || side_k.scalar_type() == at::kFloat)) {
    return this->o.forward(attend_on_cpu(qp, kp, vp, side_k, side_v, ids, tokens, ctx, rows, S));
  }
  at::Tensor out = at::empty({rows, H, total, dh}, x.options());

  const int64_t per_block = rows * H * L * (3 * L + G);
  // Queries of blocks b0 … b0 + n − 1 against their local keys and the
  // global tokens, into `out`.
  auto attend_blocks = [&](int64_t b0, int64_t n) {
    at::Tensor qb = qp.narrow(2, b0 * L, n * L).view({rows, H, n, L, dh});
    at::Tensor kb = kp.narrow(2, b0 * L, (n + 2) * L).unfold(2, 3 * L, L);                  // [rows, H, n, dh, 3L]
    at::Tensor vb = vp.narrow(2, b0 * L, (n + 2) * L).unfold(2, 3 * L, L).transpose(-1, -2);  // [rows, H, n, 3L, dh]
    // One softmax over the local keys and the global tokens together,
    // without joining the two score tensors: max, exp in place, sum.
    at::Tensor local = at::matmul(qb, kb);
    local.add_(ctx.local_bias).add_(additive(ctx.local_keep.narrow(2, b0, n)));
    at::Tensor top = std::get<0>(local.max(-1, true));  // [rows, H, n, L, 1]
    at::Tensor side;
    if (G > 0) {
      at::Tensor qs = qb.reshape({rows, H, n * L, dh});
      side = at::matmul(qs, side_k.transpose(-1, -2)).view({rows, H, n, L, G});
      at::Tensor row = at::arange(G, ids.options()).unsqueeze(0) - ids.narrow(1, b0 * L, n * L).reshape({-1, 1}) + (G - 1);
      at::Tensor bias = at::embedding(ctx.side_table, row).view({rows, n, L, G, H}).permute({0, 4, 1, 2, 3});
      at::Tensor keep = tokens.narrow(1, b0 * L, n * L).view({rows, 1, n, L, 1}).eq(
          ctx.segment_valid.to(at::kLong).view({rows, 1, 1, 1, G}));
      side.add_(bias).add_(additive(keep));
      top = at::maximum(top, std::get<0>(side.max(-1, true)));
    }
    local.sub_(top).exp_();
    at::Tensor denominator = local.sum(-1, true);
    at::Tensor o = at::matmul(local, vb);
    if (G > 0) {
      side.sub_(top).exp_();
      denominator.add_(side.sum(-1, true));
      o.add_(at::matmul(side.view({rows, H, n * L, G}), side_v).view({rows, H, n, L, dh}));
    }
    o.div_(denominator);
    out.narrow(2, b0 * L, n * L).copy_(o.view({rows, H, n * L, dh}));
  };
  const int64_t chunk = std::max<int64_t>(1, chunk_scores / std::max<int64_t>(per_block, 1));
  const int64_t chunks = (nb + chunk - 1) / chunk;
  // The chunks are independent: they run on the linear layers' pool. A
  // failure (out of memory) is raised again on the calling thread.
  std::mutex failed_mutex;
  std::exception_ptr failed;
  kernels::parallel_for(chunks, 1, [&](int64_t c0, int64_t c1) {
    c10::InferenceMode guard;  // thread-local: the pool's threads need their own
    try {
      for (int64_t c = c0; c < c1; ++c) attend_blocks(c * chunk, std::min(chunk, nb - c * chunk));
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  });
  if (failed) std::rethrow_exception(failed);
  at::Tensor merged = out.narrow(2, 0, S).transpose(1, 2).reshape({rows, S, H * dh});
  return this->o.forward(merged);
}

at::Tensor TransientGlobalAttention::attend_on_cpu(const at::Tensor& qp, const at::Tensor& kp, const at::Tensor& vp,
                                                  const at::Tensor& side_k, const at::Tensor& side_v,
                                                  const at::Tensor& ids, const at::Tensor& tokens,
                                                  const TransientGlobalContext& ctx, int64_t rows, int64_t S) const {
  const int64_t H = heads, dh = head_dim, L = block_len, nb = ctx.blocks, G = ctx.globals, total = nb * L;
  const int64_t W = 3 * L + G;  // one query's scores: its local keys, then the global tokens
  at::Tensor local_bias = ctx.local_bias.contiguous();  // [1, H, 1, L, 3L]
  at::Tensor keep = ctx.local_keep.contiguous();        // [rows, 1, nb, L, 3L]
  at::Tensor idc = ids.contiguous(), tokc = tokens.contiguous();
  at::Tensor valid = ctx.segment_valid.to(at::kLong).contiguous();  // [rows, 1, 1, G]
  at::Tensor table = ctx.side_table.contiguous();                     // [2G, H]
  at::Tensor merged = at::empty({rows, total, H * dh}, qp.options());
  const float* q = qp.data_ptr<float>();
  const float* k = kp.data_ptr<float>();
  const float* v = vp.data_ptr<float>();
  const float* lb = local_bias.data_ptr<float>();
  const bool* kept = keep.data_ptr<bool>();
  const int64_t* id = idc.data_ptr<int64_t>();
  const int64_t* tok = tokc.data_ptr<int64_t>();
  const int64_t* val = G > 0 ? valid.data_ptr<int64_t>() : nullptr;
  const float* tab = G > 0 ? table.data_ptr<float>() : nullptr;
  float* out = merged.data_ptr<float>();
  const float masked = static_cast<float>(kMasked);
  const int64_t padded = total + 2 * L;
  // One part per (row, head, block), each on its own: what a block gets does
  // not depend on which others run with it.
  kernels::parallel_for(rows * H * nb, 1, [&](int64_t t0, int64_t t1) {
    thread_local std::vector<float> buffer;
    if (buffer.size() < static_cast<std::size_t>(L * W + L * dh)) buffer.resize(L * W + L * dh);
    float* sc = buffer.data();
    float* side_out = sc + L * W;
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t row = t / (H * nb), h = (t / nb) % H, b = t % nb;
      const float* qb = q + ((row * H + h) * total + b * L) * dh;
      const float* kw = k + ((row * H + h) * padded + b * L) * dh;
      const float* vw = v + ((row * H + h) * padded + b * L) * dh;
      kernels::gemm(L, 3 * L, dh, qb, dh, {kw, dh, kernels::BLayout::NK}, sc, W, {}, false);
      if (G > 0) {
        const float* sk = side_k.data_ptr<float>() + row * side_k.stride(0) + h * side_k.stride(1);
        kernels::gemm(L, G, dh, qb, dh, {sk, side_k.stride(2), kernels::BLayout::NK}, sc + 3 * L, W, {}, false);
      }
      for (int64_t i = 0; i < L; ++i) {
        float* si = sc + i * W;
        const float* lbi = lb + (h * L + i) * 3 * L;
        const bool* ki = kept + ((row * nb + b) * L + i) * 3 * L;
        for (int64_t j = 0; j < 3 * L; ++j) si[j] = (si[j] + lbi[j]) + (ki[j] ? 0.0f : masked);
        if (G > 0) {
          const int64_t p = b * L + i, block = id[row * total + p], token = tok[row * total + p];
          float* sg = si + 3 * L;
          for (int64_t g = 0; g < G; ++g) {
            const float bias = tab[(g - block + G - 1) * H + h];
            sg[g] = (sg[g] + bias) + (token == val[row * G + g] ? 0.0f : masked);
          }
        }
      }
      kernels::softmax_rows(sc, L, W, W);
      float* o = out + (row * total + b * L) * H * dh + h * dh;
      kernels::gemm(L, dh, 3 * L, sc, W, {vw, dh, kernels::BLayout::KN}, o, H * dh, {}, false);
      if (G > 0) {
        const float* sv = side_v.data_ptr<float>() + row * side_v.stride(0) + h * side_v.stride(1);
        kernels::gemm(L, dh, G, sc + 3 * L, W, {sv, side_v.stride(2), kernels::BLayout::KN}, side_out, dh, {}, false);
        for (int64_t i = 0; i < L; ++i) {
          for (int64_t j = 0; j < dh; ++j) o[i * H * dh + j] += side_out[i * dh + j];
        }
      }
    }
  });
  return merged.narrow(1, 0, S);
}

}  // namespace transformers::models
