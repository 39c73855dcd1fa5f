/*
 * Builds an XLM-RoBERTa token classifier from a configuration and a weight reader, and runs it.
 * `build` checks the configuration, then reads the embeddings, one attention and feed-forward
 * block per hidden layer, and the classifier, all under the "roberta." and "classifier" weight
 * names. `encode` sums the word, token-type and padding-aware position embeddings and normalizes
 * them, then runs every layer post-norm. `logits` applies the classifier to that output, and
 * `build_xlm_roberta` wraps the model as the family's `Built`.
 */
#include "models/xlm_roberta.hpp"

#include <ATen/ops/cumsum.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

namespace transformers::models {

// The count is one past the largest id in `id2label`, so ids {0, 1, 4} give 5 labels. An empty map
// gives 0, which `build` rejects.
int64_t token_classification_labels(const XlmRobertaConfig& config) {
  return config.id2label.empty() ? 0 : config.id2label.rbegin()->first + 1;
}

runtime::Result<std::unique_ptr<XlmRobertaForTokenClassification>, std::string> XlmRobertaForTokenClassification::build(
    const XlmRobertaConfig& c, WeightReader& w) {
  const int64_t labels = token_classification_labels(c);
  if (labels <= 0) return runtime::err(std::string("config.json: no id2label for the token classification head"));
  if (c.hidden_size % c.num_attention_heads != 0) {
    return runtime::err(std::string("config.json: hidden_size is not a multiple of num_attention_heads"));
  }
  auto act = layers::parse_activation(c.hidden_act);
  if (!act) return runtime::err("config.json: " + act.error());
  // Positions run from pad_token_id + 1, so the table must reach past pad + 2. For example, 514
  // positions with pad 1 leave 514 − 1 − 1 = 512 tokens.
  if (c.max_position_embeddings <= c.pad_token_id + 2) {
    return runtime::err(std::string("config.json: max_position_embeddings leaves no position for a token"));
  }

  std::unique_ptr<XlmRobertaForTokenClassification> m(new XlmRobertaForTokenClassification());
  m->config_ = c;
  m->activation_ = *act;
  m->device_ = w.device();
  m->num_labels_ = labels;
  // Positions start after the padding id; the last one limits the input.
  m->max_tokens_ = c.max_position_embeddings - c.pad_token_id - 1;

  const int64_t d = c.hidden_size;
  const std::string e = "roberta.embeddings.";
  m->words_.weight = w.get(e + "word_embeddings.weight", {c.vocab_size, d});
  m->positions_.weight = w.get(e + "position_embeddings.weight", {c.max_position_embeddings, d});
  m->token_types_.weight = w.get(e + "token_type_embeddings.weight", {c.type_vocab_size, d});
  m->embedding_norm_ = layers::LayerNorm::read(w, e + "LayerNorm", d, c.layer_norm_eps);
  // The division is exact because of the check above. For example, d 768 with 12 heads gives a
  // head size of 64 and a scaling of 0.125.
  const double scaling = 1.0 / std::sqrt(static_cast<double>(d / c.num_attention_heads));
  for (int64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "roberta.encoder.layer." + std::to_string(i) + ".";
    Layer l;
    // The four names map this layer's query, key, value and output projections onto the reader's
    // weight names.
    l.attention = layers::MultiHeadAttention::read(w, p + "attention", d, c.num_attention_heads, scaling, true,
                                                   {"self.query", "self.key", "self.value", "output.dense"});
    l.attention_norm = layers::LayerNorm::read(w, p + "attention.output.LayerNorm", d, c.layer_norm_eps);
    l.ffn.fc1 = layers::Linear::read(w, p + "intermediate.dense", d, c.intermediate_size);
    l.ffn.fc2 = layers::Linear::read(w, p + "output.dense", c.intermediate_size, d);
    l.ffn.activation = *act;
    l.output_norm = layers::LayerNorm::read(w, p + "output.LayerNorm", d, c.layer_norm_eps);
    m->layers_.push_back(std::move(l));
  }
  m->classifier_ = layers::Linear::read(w, "classifier", d, labels);
  return m;
}

at::Tensor XlmRobertaForTokenClassification::encode(const at::Tensor& input_ids,
                                                    const at::Tensor& attention_mask) const {
  c10::InferenceMode guard;
  at::Tensor ids = input_ids.to(device_);
  at::Tensor mask = attention_mask.to(device_).to(at::kLong);
  // Real tokens count up from pad + 1, and padding gets the padding id itself. With mask [1,1,1,0]
  // and pad 1, cumsum gives [1,2,3,3], masking gives [1,2,3,0], and the result is [2,3,4,1]. The
  // last real token of max_tokens_ lands on the table's last row.
  at::Tensor positions = at::cumsum(mask, 1) * mask + config_.pad_token_id;
  // Every token has type 0.
  at::Tensor x = words_.forward(ids) + token_types_.forward(at::zeros_like(ids)) + positions_.forward(positions);
  x = embedding_norm_.forward(x);
  at::Tensor bias = layers::padding_bias(mask);
  // Each residual is added in the pass of the product before it, the
  // activation on the rows of the intermediate product in parallel.
  for (const Layer& l : layers_) {
    x = l.attention_norm.forward(l.attention.self_attention(x, bias, x));
    x = l.output_norm.forward(l.ffn.forward(x, x));
  }
  return x;
}

at::Tensor XlmRobertaForTokenClassification::logits(const at::Tensor& input_ids,
                                                    const at::Tensor& attention_mask) const {
  c10::InferenceMode guard;
  return classifier_.forward(encode(input_ids, attention_mask));
}

runtime::Result<Built, std::string> build_xlm_roberta(const XlmRobertaConfig& c, WeightReader& w) {
  auto model = XlmRobertaForTokenClassification::build(c, w);
  if (!model) return runtime::err(model.error());
  // The pipeline spends two positions on the start and end tokens, so fewer than 3 leaves no room
  // for a single piece.
  if ((*model)->max_tokens() < 3) return runtime::err(std::string("config.json: the model takes no text"));
  Built b;
  b.classifier = std::move(*model);
  return b;
}

}  // namespace transformers::models
