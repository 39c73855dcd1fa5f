#pragma once
// What the model families implement for generation and token classification.
#include <ATen/core/Tensor.h>

#include <cstdint>

#include "layers/layers.hpp"

namespace transformers {

// An encoder-decoder model, as generation runs it.
class Seq2SeqModel {
 public:
  virtual ~Seq2SeqModel() = default;
  // input_ids, attention_mask: [inputs, source]; yields the encoder states
  // [inputs, source, d_model].
  virtual at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) = 0;
  // Logits [rows, T, vocab] for decoder_input_ids [rows, T], where rows is
  // inputs × beams (beams ≥ 1; the beams of input b are rows b·beams …
  // b·beams + beams − 1) and encoder_states/encoder_mask keep one row per
  // input. With a cache, decoder_input_ids are the T tokens that follow those
  // already cached, and the cache grows by T; without one (nullptr), they are
  // the whole sequence so far.
  virtual at::Tensor decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                            const at::Tensor& encoder_mask, DecoderCache* cache) = 0;
};

// A model that scores every token against labels.
class TokenClassifier {
 public:
  virtual ~TokenClassifier() = default;
  // input_ids, attention_mask [rows, T] (right padding) → label scores [rows, T, labels].
  virtual at::Tensor logits(const at::Tensor& input_ids, const at::Tensor& attention_mask) const = 0;
  // Attention heads: what a batch's attention scores take per token pair.
  virtual int64_t num_heads() const = 0;
  // Tokens one input may hold, special tokens included.
  virtual int64_t max_tokens() const = 0;
};

}  // namespace transformers
