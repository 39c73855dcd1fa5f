#pragma once
// Text generation for encoder-decoder models: greedy and beam search over the
// model interface, with incremental decoding through a key/value cache. The
// decoding rules of the settings are logits processors (logits_processors.hpp),
// applied to every row's log-probabilities before the next token is chosen.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/seq2seq.hpp"
#include "runtime/result.hpp"
#include "transformers/generation_config.hpp"

namespace transformers {

struct GeneratedSequence {
  std::vector<int64_t> tokens;  // decoder start first; the end token, when reached, last
  double score = 0;             // summed log-probabilities, divided by length^length_penalty for beams
};

// The model's settings (token ids, config.json's values) with the caller's over them.
GenerationConfig resolve(const GenerationSettings& settings, GenerationConfig model);

// One sequence per input row.
runtime::Result<std::vector<GeneratedSequence>, std::string> generate(Seq2SeqModel& model, const at::Tensor& input_ids,
                                                                      const at::Tensor& attention_mask,
                                                                      const GenerationConfig& config);

}  // namespace transformers
