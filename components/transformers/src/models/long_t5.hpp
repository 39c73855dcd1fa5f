#pragma once
// LongT5's transient-global encoder attention: every token attends to the
// tokens within `local_radius` of it (three blocks of radius + 1 around its
// own) and to one summary token per `global_block_size` tokens of the input
// (their sum, RMS-normed). Memory grows with length × (local window + global
// tokens), never length²: queries run in chunks of blocks.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>

#include "layers/layers.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

// What the first layer computes from the input mask and its position tables,
// and every layer reuses.
struct TransientGlobalContext {
  int64_t length = 0;        // tokens per row
  int64_t blocks = 0;        // local blocks per row
  int64_t globals = 0;       // global tokens per row: length / global_block_size
  at::Tensor block_ids;      // [rows, length] global block of each token, −1 for none
  at::Tensor token_mask;     // [rows, length] 1 for a token, 0 for padding
  at::Tensor local_keep;     // [rows, 1, blocks, L, 3L] bool: key in reach and not padding
  at::Tensor segment_valid;  // [rows, 1, 1, globals] bool: a global token of real text
  at::Tensor local_bias;     // [1, heads, 1, L, 3L] relative position bias
  at::Tensor side_table;     // [2·globals, heads] bias by global − block id + globals − 1
};

struct TransientGlobalAttention {
  layers::Linear q, k, v, o;
  layers::RmsNorm global_input_norm;
  at::Tensor relative_bias;         // [buckets, heads]; layer 0 only
  at::Tensor global_relative_bias;  // [buckets, heads]; layer 0 only
  int64_t heads = 0, head_dim = 0;
  int64_t block_len = 0, global_block_size = 0;
  int64_t buckets = 32, max_distance = 128;
  // Scores held at once at most (floats): the queries run in chunks of
  // blocks. Small chunks also keep each tensor below the size that the
  // allocator maps afresh (and page-faults in) on every call.
  int64_t chunk_scores = int64_t{1} << 20;

  static TransientGlobalAttention read(WeightReader& w, const std::string& prefix, const T5Config& c,
                                       bool first_layer);
  // The shared context of an input mask [rows, length] (first layer only).
  TransientGlobalContext context(const at::Tensor& mask) const;
  // Attention of x [rows, length, d_model].
  at::Tensor forward(const at::Tensor& x, const TransientGlobalContext& ctx) const;

 private:
  // The attention of fp32 tensors on the CPU, block by block on the pool;
  // returns the heads merged, [rows, length, heads·head_dim].
  at::Tensor attend_on_cpu(const at::Tensor& qp, const at::Tensor& kp, const at::Tensor& vp, const at::Tensor& side_k,
                           const at::Tensor& side_v, const at::Tensor& ids, const at::Tensor& tokens,
                           const TransientGlobalContext& ctx, int64_t rows, int64_t S) const;
};

}  // namespace transformers::models
