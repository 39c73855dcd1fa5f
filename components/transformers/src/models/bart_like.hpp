#pragma once
// BART, Pegasus and NLLB (M2M-100): one encoder-decoder layout with its
// variants taken from config.json (pre- or post-norm, embedding layer norm,
// final layer norms, embedding scale, activation, position scheme: BART
// learned with offset 2, Pegasus its sinusoidal table, NLLB fairseq sinusoids
// counted from the padding id + 1).
#include <memory>
#include <string>

#include "layers/layers.hpp"
#include "models/family.hpp"
#include "models/seq2seq.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

class BartLikeModel : public Seq2SeqModel {
 public:
  static runtime::Result<std::unique_ptr<BartLikeModel>, std::string> build(const BartLikeConfig& c, WeightReader& w);

  at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) override;
  at::Tensor decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                    const at::Tensor& encoder_mask, DecoderCache* cache) override;

  const BartLikeConfig& config() const { return config_; }

 private:
  struct EncoderLayer {
    layers::MultiHeadAttention self_attn;
    layers::LayerNorm self_attn_norm;
    layers::FeedForward ffn;
    layers::LayerNorm final_norm;
  };
  struct DecoderLayer {
    layers::MultiHeadAttention self_attn;
    layers::LayerNorm self_attn_norm;
    layers::MultiHeadAttention cross_attn;
    layers::LayerNorm cross_attn_norm;
    layers::FeedForward ffn;
    layers::LayerNorm final_norm;
  };
  struct Stack {
    layers::Embedding tokens;
    at::Tensor positions;         // learned or stored table; undefined for NLLB
    layers::LayerNorm embedding_norm;  // BART
    layers::LayerNorm final_norm;      // pre-norm layouts
  };

  explicit BartLikeModel(BartLikeConfig c) : config_(std::move(c)) {}
  at::Tensor embed(const Stack& s, const at::Tensor& ids, int64_t past) const;

  BartLikeConfig config_;
  double embed_scale_ = 1.0;
  Stack encoder_, decoder_;
  std::vector<EncoderLayer> encoder_layers_;
  std::vector<DecoderLayer> decoder_layers_;
  at::Tensor lm_head_;     // [vocab, d], tied to the shared embedding
  at::Tensor logits_bias_; // [1, vocab] or undefined
};

// The families' build.
runtime::Result<Built, std::string> build_bart_like(const BartLikeConfig& c, WeightReader& w);

}  // namespace transformers::models
