#pragma once
// XLM-RoBERTa for token classification: a post-norm encoder (BERT layout)
// with learned positions counted from the padding id + 1, and a linear head
// that scores every token against the labels.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layers/layers.hpp"
#include "models/family.hpp"
#include "models/seq2seq.hpp"
#include "runtime/result.hpp"
#include "transformers/config.hpp"

namespace transformers::models {

class XlmRobertaForTokenClassification : public TokenClassifier {
 public:
  static runtime::Result<std::unique_ptr<XlmRobertaForTokenClassification>, std::string> build(
      const XlmRobertaConfig& config, WeightReader& w);

  // input_ids, attention_mask [rows, T] (right padding) → last hidden states [rows, T, d].
  at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) const;
  at::Tensor logits(const at::Tensor& input_ids, const at::Tensor& attention_mask) const override;

  int64_t num_labels() const { return num_labels_; }
  int64_t num_heads() const override { return config_.num_attention_heads; }
  int64_t max_tokens() const override { return max_tokens_; }
  at::Device device() const { return device_; }

 private:
  struct Layer {
    layers::MultiHeadAttention attention;
    layers::LayerNorm attention_norm;
    layers::FeedForward ffn;  // intermediate.dense, output.dense
    layers::LayerNorm output_norm;
  };
  XlmRobertaForTokenClassification() = default;

  XlmRobertaConfig config_;
  layers::Activation activation_ = layers::Activation::Gelu;
  at::Device device_{at::kCPU};
  layers::Embedding words_, positions_, token_types_;
  layers::LayerNorm embedding_norm_;
  std::vector<Layer> layers_;
  layers::Linear classifier_;
  int64_t num_labels_ = 0;
  int64_t max_tokens_ = 0;
};

// The number of labels of a token-classification config: its id2label, else 2.
int64_t token_classification_labels(const XlmRobertaConfig& config);

// The family's build.
runtime::Result<Built, std::string> build_xlm_roberta(const XlmRobertaConfig& c, WeightReader& w);

}  // namespace transformers::models
