#pragma once
// BART, Pegasus and NLLB (M2M-100): one encoder-decoder layout with its
// variants taken from config.json (pre- or post-norm, embedding layer norm,
// final layer norms, embedding scale, activation) and the position scheme of
// the kind (BART: learned with offset 2; Pegasus: its sinusoidal table;
// NLLB: fairseq sinusoids counted from the padding id + 1).
#include <memory>
#include <string>

#include "layers/layers.hpp"
#include "models/seq2seq.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

struct BartLikeParameterCount {
  int64_t weights = 0;          // every trained tensor (tied ones once)
  int64_t position_tables = 0;  // Pegasus' fixed sinusoidal tables
};

// What the model of this configuration holds, by config arithmetic.
BartLikeParameterCount bart_like_parameter_count(ModelKind kind, const BartLikeConfig& c);

// Every tensor a hub file of this configuration holds, by its hub name, with
// its shape (the shared embedding once; Pegasus' position tables included).
std::vector<std::pair<std::string, std::vector<int64_t>>> bart_like_tensor_shapes(ModelKind kind,
                                                                                  const BartLikeConfig& c);

class BartLikeModel : public Seq2SeqModel {
 public:
  static runtime::Result<std::unique_ptr<BartLikeModel>, std::string> build(ModelKind kind, const BartLikeConfig& c,
                                                                            std::shared_ptr<const SafeTensors> file,
                                                                            at::Device device = at::kCPU);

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
    layers::LayerNorm final_norm;      // pre-norm kinds
  };

  BartLikeModel(ModelKind kind, BartLikeConfig c) : kind_(kind), config_(std::move(c)) {}
  at::Tensor embed(const Stack& s, const at::Tensor& ids, int64_t past) const;

  ModelKind kind_;
  BartLikeConfig config_;
  double embed_scale_ = 1.0;
  Stack encoder_, decoder_;
  std::vector<EncoderLayer> encoder_layers_;
  std::vector<DecoderLayer> decoder_layers_;
  at::Tensor lm_head_;     // [vocab, d], tied to the shared embedding
  at::Tensor logits_bias_; // [1, vocab] or undefined
};

runtime::Result<Seq2SeqBuild, std::string> build_bart_like(ModelKind kind, const std::string& config_path,
                                                           std::shared_ptr<const SafeTensors> weights,
                                                           at::Device device);

}  // namespace transformers::models
