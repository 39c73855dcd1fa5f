#pragma once
// T5 and LongT5: RMS-normed pre-norm layers without biases, attention without
// 1/sqrt(d) scaling and with relative position buckets (bidirectional in the
// encoder, causal in the decoder; the first layer's table serves every layer),
// plain or gated feed-forward, tied embeddings with the d_model^-0.5 rescale
// before the output projection (an untied head has none). LongT5's encoder
// attends transient-globally (long_t5.hpp); its decoder is T5's.
#include <ATen/core/Tensor.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layers/layers.hpp"
#include "models/long_t5.hpp"
#include "models/family.hpp"
#include "models/seq2seq.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

// The bucket of each relative position (key − query), as T5 buckets them:
// exact below half the buckets (of one direction), logarithmic up to
// max_distance, the last bucket beyond.
at::Tensor relative_position_bucket(const at::Tensor& relative, bool bidirectional, int64_t buckets,
                                    int64_t max_distance);

// The feed-forward of a feed_forward_proj such as "relu" or "gated-gelu".
struct T5FeedForwardKind {
  layers::Activation activation = layers::Activation::Relu;
  bool gated = false;
};
runtime::Result<T5FeedForwardKind, std::string> parse_t5_feed_forward(const std::string& proj);

class T5Model : public Seq2SeqModel {
 public:
  // T5, or LongT5 when the configuration asks for long inputs.
  static runtime::Result<std::unique_ptr<T5Model>, std::string> build(const T5Config& c, WeightReader& w);

  at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) override;
  at::Tensor decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                    const at::Tensor& encoder_mask, DecoderCache* cache) override;

  const T5Config& config() const { return config_; }

 private:
  struct EncoderLayer {
    layers::RmsNorm attn_norm;
    layers::MultiHeadAttention attn;                  // T5
    std::optional<TransientGlobalAttention> tglobal;  // LongT5
    layers::RmsNorm ff_norm;
    layers::FeedForward ff;
  };
  struct DecoderLayer {
    layers::RmsNorm self_norm;
    layers::MultiHeadAttention self_attn;
    layers::RmsNorm cross_norm;
    layers::MultiHeadAttention cross_attn;
    layers::RmsNorm ff_norm;
    layers::FeedForward ff;
  };

  explicit T5Model(T5Config c) : config_(std::move(c)) {}
  // Relative position bias [1, heads, queries, keys] of queries at
  // first_query… and keys at 0….
  at::Tensor position_bias(const at::Tensor& table, int64_t queries, int64_t first_query, int64_t keys,
                           bool bidirectional) const;

  T5Config config_;
  at::Device device_{at::kCPU};
  layers::Embedding shared_;
  std::vector<EncoderLayer> encoder_layers_;
  std::vector<DecoderLayer> decoder_layers_;
  at::Tensor encoder_bias_table_, decoder_bias_table_;  // [buckets, heads]
  layers::RmsNorm encoder_norm_, decoder_norm_;
  at::Tensor lm_head_;  // [vocab, d]
  double output_scale_ = 1.0;
};

// The families' build: T5 and LongT5, with the summarization prefix and
// input length of the configuration.
runtime::Result<Built, std::string> build_t5(const T5Config& c, WeightReader& w);

}  // namespace transformers::models
