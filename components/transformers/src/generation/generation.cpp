// Generation's entry point, the settings' resolution and greedy decoding.
#include "generation/generation.hpp"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>

#include "generation/decoding.hpp"
#include "kernels/rows.hpp"

namespace transformers {

// Each setting the caller gave replaces the model's value for that field; fields the caller left
// unset keep the value in g, which is taken by copy so the model's own config is untouched.
GenerationConfig resolve(const GenerationSettings& s, GenerationConfig g) {
  auto take = [](const auto& setting, auto& value) {
    if (setting) value = *setting;
  };
  take(s.min_length, g.min_length);
  take(s.max_length, g.max_length);
  take(s.num_beams, g.num_beams);
  take(s.early_stopping, g.early_stopping);
  take(s.length_penalty, g.length_penalty);
  take(s.no_repeat_ngram_size, g.no_repeat_ngram_size);
  take(s.repetition_penalty, g.repetition_penalty);
  take(s.do_sample, g.do_sample);
  take(s.temperature, g.temperature);
  take(s.top_k, g.top_k);
  take(s.top_p, g.top_p);
  take(s.num_return_sequences, g.num_return_sequences);
  return g;
}

namespace generation {

at::Tensor next_log_probs(Seq2SeqModel& model, const at::Tensor& sequences, const at::Tensor& encoder_states,
                          const at::Tensor& encoder_mask, DecoderCache* cache) {
  // With a filled cache only the last column goes to the decoder, as the cache already holds the
  // earlier positions; with no cache, or an empty one on the first step, the whole sequence is
  // decoded.
  at::Tensor input = (cache && !cache->empty()) ? sequences.slice(1, sequences.size(1) - 1) : sequences;
  at::Tensor logits = model.decode(input, encoder_states, encoder_mask, cache);
  // Only the last position predicts the next token, so [rows, length, vocab] becomes [rows,
  // vocab]; it is made fp32, on the CPU and contiguous because the in-place log-softmax walks a
  // raw float pointer with row stride vocab.
  logits = logits.select(1, logits.size(1) - 1).to(at::kCPU).to(at::kFloat).contiguous();
  // In place, each row in parts on the products' pool: one row of a large
  // vocabulary on one thread took a millisecond of every step.
  kernels::log_softmax_rows(logits.data_ptr<float>(), logits.size(0), logits.size(1), logits.size(1));
  return logits;
}

std::vector<int64_t> row_tokens(const at::Tensor& sequences, int64_t r) {
  // Made contiguous so that reading numel values from the data pointer is valid even when
  // `sequences` is a view.
  at::Tensor t = sequences[r].contiguous();
  const int64_t* p = t.data_ptr<int64_t>();
  return std::vector<int64_t>(p, p + t.numel());
}

std::vector<GeneratedSequence> greedy(Seq2SeqModel& model, const at::Tensor& enc, const at::Tensor& mask,
                                      const GenerationConfig& c, const LogitsProcessors& processors) {
  const int64_t batch = enc.size(0);
  // Each row starts as the decoder start token alone and cur_len counts it, so at most max_length
  // − 1 tokens are added: with max_length 3, steps 1 and 2 give three-token rows.
  at::Tensor seqs = at::full({batch, 1}, c.decoder_start_token_id, at::TensorOptions().dtype(at::kLong));
  DecoderCache cache;
  DecoderCache* cp = c.use_cache ? &cache : nullptr;
  std::vector<bool> finished(static_cast<std::size_t>(batch), false);
  std::vector<double> scores(static_cast<std::size_t>(batch), 0.0);
  for (int64_t cur_len = 1; cur_len < c.max_length; ++cur_len) {
    at::Tensor lp = next_log_probs(model, seqs, enc, mask, cp);
    const int64_t vocab = lp.size(1);
    std::vector<int64_t> next(static_cast<std::size_t>(batch));
    for (int64_t b = 0; b < batch; ++b) {
      // A finished row still gets a column, since all rows share one tensor width; it takes the
      // pad token, and its score and processors are left alone.
      if (finished[static_cast<std::size_t>(b)]) {
        next[static_cast<std::size_t>(b)] = c.pad_token_id;
        continue;
      }
      float* p = lp.data_ptr<float>() + b * vocab;
      // The processors run before the choice, so a token set to −inf cannot win, and the score
      // adds the processed log-probability.
      apply(processors, {p, static_cast<std::size_t>(vocab)}, row_tokens(seqs, b));
      const int64_t best = kernels::first_max(p, vocab);
      next[static_cast<std::size_t>(b)] = best;
      scores[static_cast<std::size_t>(b)] += p[best];
      if (best == c.eos_token_id) finished[static_cast<std::size_t>(b)] = true;
    }
    at::Tensor col = at::tensor(next, at::TensorOptions().dtype(at::kLong)).unsqueeze(1);
    seqs = at::cat({seqs, col}, 1);
    // Checked after the column is appended, so the last end token is already in seqs when the loop
    // stops.
    if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; })) break;
  }
  std::vector<GeneratedSequence> out;
  for (int64_t b = 0; b < batch; ++b) {
    auto tokens = row_tokens(seqs, b);
    // Drop the padding written after the end token.
    auto eos = std::find(tokens.begin() + 1, tokens.end(), c.eos_token_id);
    if (eos != tokens.end()) tokens.erase(eos + 1, tokens.end());
    out.push_back({std::move(tokens), scores[static_cast<std::size_t>(b)]});
  }
  return out;
}

}  // namespace generation

runtime::Result<std::vector<GeneratedSequence>, std::string> generate(Seq2SeqModel& model, const at::Tensor& input_ids,
                                                                      const at::Tensor& attention_mask,
                                                                      const GenerationConfig& c) {
  // Only deterministic decoding is run; any sampling setting is refused before the encoder runs.
  if (c.do_sample || c.temperature != 1.0 || c.top_p != 1.0) {
    return runtime::err(std::string("sampling is not supported: set do_sample off, temperature 1.0 and top_p 1.0"));
  }
  if (c.num_return_sequences != 1) return runtime::err(std::string("only one returned sequence is supported"));
  if (c.num_beams < 1) return runtime::err(std::string("num_beams must be at least 1"));
  if (c.max_length < 1) return runtime::err(std::string("max_length must be at least 1"));
  if (input_ids.dim() != 2 || attention_mask.sizes() != input_ids.sizes()) {
    return runtime::err(std::string("input_ids and attention_mask must both be [batch, length]"));
  }
  c10::InferenceMode guard;
  // Built once and shared by every row and step.
  const generation::LogitsProcessors processors = generation::make_processors(c);
  at::Tensor enc = model.encode(input_ids, attention_mask);
  // One beam is greedy decoding, whose score is the plain sum of log-probabilities, without beam
  // search's length division.
  if (c.num_beams == 1) return generation::greedy(model, enc, attention_mask, c, processors);
  return generation::beam_search(model, enc, attention_mask, c, processors);
}

}  // namespace transformers
