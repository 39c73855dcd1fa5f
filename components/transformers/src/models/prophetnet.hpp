#pragma once
// ProphetNet: a post-norm encoder with learned positions (counted from the
// padding id + 1), and an n-gram decoder whose layers run a main stream (the
// tokens so far, causal) and predicting streams (one per future token) that
// attend to the main stream and to themselves, each with relative position
// buckets whose biases are computed from the query's hidden state. The next
// token's scores come from the first predicting stream: at position t it sees
// the main stream up to t and predicts token t + 1. The other streams predict
// further ahead and feed nothing back, so inference runs the first alone.
#include <ATen/core/Tensor.h>

#include <memory>
#include <string>
#include <vector>

#include "layers/layers.hpp"
#include "models/family.hpp"
#include "models/seq2seq.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

class ProphetNetModel : public Seq2SeqModel {
 public:
  static runtime::Result<std::unique_ptr<ProphetNetModel>, std::string> build(const ProphetNetConfig& c,
                                                                              WeightReader& w);

  at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) override;
  // Logits of the first predicting stream.
  at::Tensor decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                    const at::Tensor& encoder_mask, DecoderCache* cache) override;
  // Logits of the main stream (the tokens' own states through the output
  // projection), without a cache: what a reader of the main stream would take
  // for the next-token scores.
  at::Tensor decode_main_stream(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                                const at::Tensor& encoder_mask);

  const ProphetNetConfig& config() const { return config_; }

 private:
  struct EncoderLayer {
    layers::MultiHeadAttention self_attn;
    layers::LayerNorm self_attn_norm;
    layers::FeedForward ffn;
    layers::LayerNorm ffn_norm;
  };
  struct NgramAttention {
    layers::MultiHeadAttention proj;    // query/key/value/out projections
    layers::Linear relative;            // hidden → buckets × heads
  };
  struct DecoderLayer {
    NgramAttention self_attn;
    layers::LayerNorm self_attn_norm;
    layers::MultiHeadAttention cross_attn;
    layers::LayerNorm cross_attn_norm;
    layers::FeedForward ffn;
    layers::LayerNorm ffn_norm;
  };
  struct Streams {
    at::Tensor main, predict;  // [rows, T, d] each
  };

  explicit ProphetNetModel(ProphetNetConfig c) : config_(std::move(c)) {}
  at::Tensor positions(const at::Tensor& table, const at::Tensor& ids) const;
  Streams run_decoder(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                      const at::Tensor& encoder_mask, DecoderCache* cache);
  // Bias [rows, heads, T, keys] of the relative buckets [T, keys], looked up
  // in the per-query bucket values computed from `hidden` [rows, T, d].
  at::Tensor relative_bias(const NgramAttention& a, const at::Tensor& hidden, const at::Tensor& buckets) const;

  ProphetNetConfig config_;
  at::Device device_{at::kCPU};
  layers::Embedding words_;
  at::Tensor encoder_positions_, decoder_positions_;  // [max_position_embeddings, d]
  layers::LayerNorm encoder_embedding_norm_, decoder_embedding_norm_;
  at::Tensor ngram_embeddings_;  // [ngram, d]
  std::vector<EncoderLayer> encoder_layers_;
  std::vector<DecoderLayer> decoder_layers_;
};

// The family's build.
runtime::Result<Built, std::string> build_prophetnet(const ProphetNetConfig& c, WeightReader& w);

}  // namespace transformers::models
