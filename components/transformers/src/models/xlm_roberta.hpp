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
#include "runtime/result.hpp"
#include "transformers/config.hpp"
#include "transformers/safetensors.hpp"

namespace transformers::models {

class XlmRobertaForTokenClassification {
 public:
  static runtime::Result<std::unique_ptr<XlmRobertaForTokenClassification>, std::string> load(
      const XlmRobertaConfig& config, std::shared_ptr<const SafeTensors> weights, at::Device device);

  // input_ids, attention_mask [rows, T] (right padding) → last hidden states [rows, T, d].
  at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) const;
  // → label scores [rows, T, labels].
  at::Tensor logits(const at::Tensor& input_ids, const at::Tensor& attention_mask) const;

  int64_t num_labels() const { return num_labels_; }
  int64_t num_heads() const { return config_.num_attention_heads; }
  // Tokens one input may hold, special tokens included.
  int64_t max_tokens() const { return max_tokens_; }
  at::Device device() const { return device_; }

 private:
  struct Layer {
    layers::MultiHeadAttention attention;
    layers::LayerNorm attention_norm;
    layers::Linear intermediate, output;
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

// Parameters of the model by its layout's arithmetic.
int64_t xlm_roberta_parameter_count(const XlmRobertaConfig& config, int64_t num_labels);

// Every tensor a hub file of this configuration holds, by name, with its shape.
std::vector<std::pair<std::string, std::vector<int64_t>>> xlm_roberta_tensor_shapes(const XlmRobertaConfig& config,
                                                                                    int64_t num_labels);

}  // namespace transformers::models
