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

// What a decoder keeps between steps: any tensors whose first dimension is
// the batch (times beams) dimension, such as per-layer keys and values.
struct DecoderCache {
  std::vector<at::Tensor> tensors;
  bool empty() const { return tensors.empty(); }
  // Keeps the rows of `rows` (beam reordering).
  void select_rows(const at::Tensor& rows);
};

class Seq2SeqModel {
 public:
  virtual ~Seq2SeqModel() = default;
  // input_ids, attention_mask: [batch, source]; yields the encoder states.
  virtual at::Tensor encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) = 0;
  // Scores of the next token, [batch, vocab]. With a cache, decoder_input_ids
  // holds only the newest token per row and the cache grows by one step;
  // without one (nullptr), it holds the whole sequence so far.
  virtual at::Tensor decode_step(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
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
