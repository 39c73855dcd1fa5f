#pragma once
// Generation settings, without torch so that callers need none of its headers.
#include <cstdint>
#include <optional>

namespace transformers {

// The settings of one generation, every one resolved.
struct GenerationConfig {
  // Lengths count the tokens of the generated sequence, decoder start included.
  int64_t min_length = 0;
  int64_t max_length = 20;
  int64_t num_beams = 1;
  bool early_stopping = false;
  double length_penalty = 1.0;
  int64_t no_repeat_ngram_size = 0;
  double repetition_penalty = 1.0;
  // Sampling settings; generation here never samples, so they must stay neutral.
  bool do_sample = false;
  double temperature = 1.0;
  int64_t top_k = 50;
  double top_p = 1.0;
  int64_t num_return_sequences = 1;

  int64_t decoder_start_token_id = 0;
  int64_t eos_token_id = 1;
  int64_t pad_token_id = 0;
  std::optional<int64_t> forced_bos_token_id;
  std::optional<int64_t> forced_eos_token_id;
  bool use_cache = true;
};

// What a caller of a pipeline asks of its decoding (its task's policy). A
// setting left unset is the model's own: config.json's value, else the
// default above. Token ids always come from the model.
struct GenerationSettings {
  std::optional<int64_t> min_length, max_length, num_beams;
  std::optional<bool> early_stopping;
  std::optional<double> length_penalty;
  std::optional<int64_t> no_repeat_ngram_size;
  std::optional<double> repetition_penalty;
  std::optional<bool> do_sample;
  std::optional<double> temperature;
  std::optional<int64_t> top_k;
  std::optional<double> top_p;
  std::optional<int64_t> num_return_sequences;
};

}  // namespace transformers
