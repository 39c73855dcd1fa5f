#include "generation/generation.hpp"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace transformers {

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

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Adjusts one row of log-probabilities for the sequence it would extend.
void process_row(float* lp, int64_t vocab, const std::vector<int64_t>& seq, int64_t cur_len,
                 const GenerationConfig& c) {
  if (c.repetition_penalty != 1.0) {
    std::vector<int64_t> seen(seq);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int64_t t : seen) {
      if (t < 0 || t >= vocab) continue;
      float& v = lp[t];
      v = v < 0 ? static_cast<float>(v * c.repetition_penalty) : static_cast<float>(v / c.repetition_penalty);
    }
  }
  const int64_t n = c.no_repeat_ngram_size;
  const int64_t len = static_cast<int64_t>(seq.size());
  if (n > 0 && len + 1 >= n) {
    // Ban every token that would complete an n-gram already in the sequence.
    for (int64_t i = 0; i + n <= len; ++i) {
      bool same = true;
      for (int64_t k = 0; k < n - 1 && same; ++k) same = seq[i + k] == seq[len - n + 1 + k];
      if (same) {
        int64_t t = seq[i + n - 1];
        if (t >= 0 && t < vocab) lp[t] = kNegInf;
      }
    }
  }
  if (cur_len < c.min_length && c.eos_token_id >= 0 && c.eos_token_id < vocab) lp[c.eos_token_id] = kNegInf;
  auto force = [&](int64_t token) {
    if (token < 0 || token >= vocab) return;
    std::fill(lp, lp + vocab, kNegInf);
    lp[token] = 0;
  };
  if (cur_len == 1 && c.forced_bos_token_id) force(*c.forced_bos_token_id);
  if (cur_len == c.max_length - 1 && c.forced_eos_token_id) force(*c.forced_eos_token_id);
}

at::Tensor log_probs(Seq2SeqModel& model, const at::Tensor& seqs, const at::Tensor& enc, const at::Tensor& mask,
                     DecoderCache* cache) {
  at::Tensor input = (cache && !cache->empty()) ? seqs.slice(1, seqs.size(1) - 1) : seqs;
  at::Tensor logits = model.decode(input, enc, mask, cache);
  logits = logits.select(1, logits.size(1) - 1).to(at::kCPU);
  return at::log_softmax(logits.to(at::kFloat), -1).contiguous();
}

std::vector<int64_t> row(const at::Tensor& seqs, int64_t r) {
  at::Tensor t = seqs[r].contiguous();
  const int64_t* p = t.data_ptr<int64_t>();
  return std::vector<int64_t>(p, p + t.numel());
}

struct Hypotheses {
  int64_t beams;
  double length_penalty;
  bool early_stopping;
  std::vector<std::pair<double, std::vector<int64_t>>> items;
  double worst = 1e9;

  // `length` is what the score is normalised by (see the callers).
  void add(std::vector<int64_t> tokens, double sum_logprobs, std::size_t length) {
    double score = sum_logprobs / std::pow(static_cast<double>(length), length_penalty);
    if (static_cast<int64_t>(items.size()) < beams || score > worst) {
      items.emplace_back(score, std::move(tokens));
      if (static_cast<int64_t>(items.size()) > beams) {
        auto w = std::min_element(items.begin(), items.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
        items.erase(w);
      }
      worst = 1e9;
      for (auto& it : items) worst = std::min(worst, it.first);
    }
  }

  bool done(double best_sum_logprobs, int64_t cur_len) const {
    if (static_cast<int64_t>(items.size()) < beams) return false;
    if (early_stopping) return true;
    return worst >= best_sum_logprobs / std::pow(static_cast<double>(cur_len), length_penalty);
  }
};

std::vector<GeneratedSequence> greedy(Seq2SeqModel& model, const at::Tensor& enc, const at::Tensor& mask,
                                      const GenerationConfig& c) {
  const int64_t batch = enc.size(0);
  at::Tensor seqs = at::full({batch, 1}, c.decoder_start_token_id, at::TensorOptions().dtype(at::kLong));
  DecoderCache cache;
  DecoderCache* cp = c.use_cache ? &cache : nullptr;
  std::vector<bool> finished(static_cast<std::size_t>(batch), false);
  std::vector<double> scores(static_cast<std::size_t>(batch), 0.0);
  for (int64_t cur_len = 1; cur_len < c.max_length; ++cur_len) {
    at::Tensor lp = log_probs(model, seqs, enc, mask, cp);
    const int64_t vocab = lp.size(1);
    std::vector<int64_t> next(static_cast<std::size_t>(batch));
    for (int64_t b = 0; b < batch; ++b) {
      if (finished[static_cast<std::size_t>(b)]) {
        next[static_cast<std::size_t>(b)] = c.pad_token_id;
        continue;
      }
      float* p = lp.data_ptr<float>() + b * vocab;
      process_row(p, vocab, row(seqs, b), cur_len, c);
      int64_t best = std::max_element(p, p + vocab) - p;
      next[static_cast<std::size_t>(b)] = best;
      scores[static_cast<std::size_t>(b)] += p[best];
      if (best == c.eos_token_id) finished[static_cast<std::size_t>(b)] = true;
    }
    at::Tensor col = at::tensor(next, at::TensorOptions().dtype(at::kLong)).unsqueeze(1);
    seqs = at::cat({seqs, col}, 1);
    if (std::all_of(finished.begin(), finished.end(), [](bool f) { return f; })) break;
  }
  std::vector<GeneratedSequence> out;
  for (int64_t b = 0; b < batch; ++b) {
    auto tokens = row(seqs, b);
    // Drop the padding written after the end token.
    auto eos = std::find(tokens.begin() + 1, tokens.end(), c.eos_token_id);
    if (eos != tokens.end()) tokens.erase(eos + 1, tokens.end());
    out.push_back({std::move(tokens), scores[static_cast<std::size_t>(b)]});
  }
  return out;
}

std::vector<GeneratedSequence> beam_search(Seq2SeqModel& model, const at::Tensor& enc, const at::Tensor& mask,
                                           const GenerationConfig& c) {
  // The encoder states keep one row per input; the model broadcasts them
  // over the input's beams.
  const int64_t batch = enc.size(0);
  const int64_t K = c.num_beams;
  at::Tensor seqs = at::full({batch * K, 1}, c.decoder_start_token_id, at::TensorOptions().dtype(at::kLong));
  std::vector<double> beam_scores(static_cast<std::size_t>(batch * K), -1e9);
  for (int64_t b = 0; b < batch; ++b) beam_scores[static_cast<std::size_t>(b * K)] = 0;
  std::vector<Hypotheses> hyps(static_cast<std::size_t>(batch), Hypotheses{K, c.length_penalty, c.early_stopping, {}});
  std::vector<bool> done(static_cast<std::size_t>(batch), false);
  DecoderCache cache;
  DecoderCache* cp = c.use_cache ? &cache : nullptr;

  int64_t cur_len = 1;
  for (; cur_len < c.max_length; ++cur_len) {
    at::Tensor lp = log_probs(model, seqs, enc, mask, cp);
    const int64_t vocab = lp.size(1);
    for (int64_t r = 0; r < batch * K; ++r) {
      float* p = lp.data_ptr<float>() + r * vocab;
      process_row(p, vocab, row(seqs, r), cur_len, c);
      const float add = static_cast<float>(beam_scores[static_cast<std::size_t>(r)]);
      for (int64_t v = 0; v < vocab; ++v) p[v] += add;
    }
    at::Tensor flat = lp.view({batch, K * vocab});
    auto [top_scores, top_idx] = at::topk(flat, std::min<int64_t>(2 * K, K * vocab), 1, true, true);
    top_scores = top_scores.contiguous();
    top_idx = top_idx.contiguous();
    const int64_t cands = top_scores.size(1);

    std::vector<int64_t> next_rows, next_tokens;
    std::vector<double> next_scores;
    for (int64_t b = 0; b < batch; ++b) {
      if (done[static_cast<std::size_t>(b)]) {
        for (int64_t k = 0; k < K; ++k) {
          next_rows.push_back(b * K);
          next_tokens.push_back(c.pad_token_id);
          next_scores.push_back(0);
        }
        continue;
      }
      int64_t taken = 0;
      const float* s = top_scores.data_ptr<float>() + b * cands;
      const int64_t* ix = top_idx.data_ptr<int64_t>() + b * cands;
      for (int64_t rank = 0; rank < cands && taken < K; ++rank) {
        int64_t beam = ix[rank] / vocab, token = ix[rank] % vocab;
        int64_t r = b * K + beam;
        if (s[rank] == kNegInf) break;
        if (token == c.eos_token_id) {
          if (rank >= K) continue;  // an end below the top beams is not kept
          // A finished hypothesis's length: its tokens after the decoder
          // start, the end token included.
          auto tokens = row(seqs, r);
          std::size_t length = tokens.size();
          tokens.push_back(token);
          hyps[static_cast<std::size_t>(b)].add(std::move(tokens), s[rank], length);
        } else {
          next_rows.push_back(r);
          next_tokens.push_back(token);
          next_scores.push_back(s[rank]);
          ++taken;
        }
      }
      while (taken < K) {  // every candidate was an end token or impossible
        next_rows.push_back(b * K);
        next_tokens.push_back(c.pad_token_id);
        next_scores.push_back(-1e9);
        ++taken;
      }
      done[static_cast<std::size_t>(b)] = hyps[static_cast<std::size_t>(b)].done(s[0], cur_len);
    }
    if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;
    at::Tensor rows = at::tensor(next_rows, at::TensorOptions().dtype(at::kLong));
    seqs = at::cat({seqs.index_select(0, rows), at::tensor(next_tokens, at::TensorOptions().dtype(at::kLong)).unsqueeze(1)}, 1);
    beam_scores = next_scores;
    if (cp) cache.select_rows(rows);
  }
  std::vector<GeneratedSequence> out;
  for (int64_t b = 0; b < batch; ++b) {
    auto& h = hyps[static_cast<std::size_t>(b)];
    if (!done[static_cast<std::size_t>(b)]) {
      for (int64_t k = 0; k < K; ++k) {
        int64_t r = b * K + k;
        if (beam_scores[static_cast<std::size_t>(r)] <= -1e8) continue;
        auto tokens = row(seqs, r);
        // An open beam's length is its tokens after the decoder start.
        std::size_t length = tokens.size() - 1;
        h.add(std::move(tokens), beam_scores[static_cast<std::size_t>(r)], length);
      }
    }
    GeneratedSequence best;
    best.score = -std::numeric_limits<double>::infinity();
    for (auto& [score, tokens] : h.items) {
      if (score > best.score) best = {tokens, score};
    }
    out.push_back(std::move(best));
  }
  return out;
}

}  // namespace

runtime::Result<std::vector<GeneratedSequence>, std::string> generate(Seq2SeqModel& model, const at::Tensor& input_ids,
                                                                      const at::Tensor& attention_mask,
                                                                      const GenerationConfig& c) {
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
  at::Tensor enc = model.encode(input_ids, attention_mask);
  if (c.num_beams == 1) return greedy(model, enc, attention_mask, c);
  return beam_search(model, enc, attention_mask, c);
}

}  // namespace transformers
