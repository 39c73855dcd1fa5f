#pragma once
// Text generation for encoder-decoder models: greedy and beam search over a
// small model interface, with incremental decoding through a key/value cache.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "transformers/generation_config.hpp"

namespace transformers {

// What a decoder keeps between steps. `tensors` have the decoder rows
// (inputs × beams) as first dimension, such as per-layer self-attention keys
// and values, and follow the beams when they are reordered. `per_input` have
// one row per input, such as cross-attention keys and values that all beams of
// an input share: they are never reordered (beams stay within their input).
struct DecoderCache {
  std::vector<at::Tensor> tensors;
  std::vector<at::Tensor> per_input;
  bool empty() const { return tensors.empty() && per_input.empty(); }
  // Keeps the rows of `rows` (beam reordering); an identity reordering is free.
  void select_rows(const at::Tensor& rows);
};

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

struct GeneratedSequence {
  std::vector<int64_t> tokens;  // decoder start first; the end token, when reached, last
  double score = 0;             // summed log-probabilities, divided by length^length_penalty for beams
};

// One sequence per input row.
runtime::Result<std::vector<GeneratedSequence>, std::string> generate(Seq2SeqModel& model, const at::Tensor& input_ids,
                                                                      const at::Tensor& attention_mask,
                                                                      const GenerationConfig& config);

}  // namespace transformers
