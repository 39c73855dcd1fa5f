#pragma once
// What greedy decoding and beam search share: one decoding step's
// log-probabilities and the sequences as token lists.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "generation/generation.hpp"
#include "generation/logits_processors.hpp"

namespace transformers::generation {

// Log-probabilities [rows, vocab] of the token after each row of `sequences`
// [rows, length], in fp32 on the CPU. With a filled cache only the last
// token is decoded.
at::Tensor next_log_probs(Seq2SeqModel& model, const at::Tensor& sequences, const at::Tensor& encoder_states,
                          const at::Tensor& encoder_mask, DecoderCache* cache);

// The tokens of row `r`.
std::vector<int64_t> row_tokens(const at::Tensor& sequences, int64_t r);

std::vector<GeneratedSequence> greedy(Seq2SeqModel& model, const at::Tensor& encoder_states,
                                      const at::Tensor& encoder_mask, const GenerationConfig& c,
                                      const LogitsProcessors& processors);

std::vector<GeneratedSequence> beam_search(Seq2SeqModel& model, const at::Tensor& encoder_states,
                                           const at::Tensor& encoder_mask, const GenerationConfig& c,
                                           const LogitsProcessors& processors);

}  // namespace transformers::generation
