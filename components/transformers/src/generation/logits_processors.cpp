/*
 * Each processor edits one row's log-probabilities in place, given the tokens that row would
 * extend, and bans a token by setting it to −inf so neither greedy nor beam choice can take it.
 * make_processors builds only those whose settings are not neutral, and apply runs them in list
 * order, so each sees the edits of those before it; a forced token's fill overrides them all.
 * Token ids outside the score row are skipped, never indexed.
 */
#include "generation/logits_processors.hpp"

#include <algorithm>
#include <limits>

namespace transformers::generation {

namespace {

constexpr float kImpossible = -std::numeric_limits<float>::infinity();

bool in_vocabulary(int64_t token, std::span<float> scores) {
  return token >= 0 && token < static_cast<int64_t>(scores.size());
}

}  // namespace

void RepetitionPenalty::apply(std::span<float> scores, std::span<const int64_t> tokens) const {
  // Duplicates removed so a token seen several times is penalized once; with penalty 2, a score of
  // −1 becomes −2 and 0.5 becomes 0.25.
  std::vector<int64_t> seen(tokens.begin(), tokens.end());
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (int64_t t : seen) {
    if (!in_vocabulary(t, scores)) continue;
    float& v = scores[static_cast<std::size_t>(t)];
    v = v < 0 ? static_cast<float>(v * penalty_) : static_cast<float>(v / penalty_);
  }
}

void NoRepeatNgram::apply(std::span<float> scores, std::span<const int64_t> tokens) const {
  const int64_t n = n_, len = static_cast<int64_t>(tokens.size());
  // Even with the next token, no n-gram would fit yet.
  if (len + 1 < n) return;
  // An n-gram of the sequence whose first n − 1 tokens are its last n − 1
  // bans its n-th token.
  for (int64_t i = 0; i + n <= len; ++i) {
    bool same = true;
    // With tokens [s,a,b,x,a,b] and n 3, the last two are [a,b]; the n-gram at i 1 starts with
    // [a,b], so x is banned. With n 1 the prefix is empty and every token already present is
    // banned.
    for (int64_t k = 0; k < n - 1 && same; ++k) same = tokens[i + k] == tokens[len - n + 1 + k];
    if (same && in_vocabulary(tokens[i + n - 1], scores)) scores[static_cast<std::size_t>(tokens[i + n - 1])] = kImpossible;
  }
}

void MinLength::apply(std::span<float> scores, std::span<const int64_t> tokens) const {
  // The length includes the decoder start token: with min_length 3, the end is banned while the
  // row has one or two tokens.
  if (static_cast<int64_t>(tokens.size()) < min_length_ && in_vocabulary(eos_, scores)) {
    scores[static_cast<std::size_t>(eos_)] = kImpossible;
  }
}

void ForcedToken::apply(std::span<float> scores, std::span<const int64_t> tokens) const {
  if (static_cast<int64_t>(tokens.size()) != length_ || !in_vocabulary(token_, scores)) return;
  std::fill(scores.begin(), scores.end(), kImpossible);
  // Zero is the log of probability one, so the forced token outranks every other, now −inf.
  scores[static_cast<std::size_t>(token_)] = 0;
}

LogitsProcessors make_processors(const GenerationConfig& c) {
  LogitsProcessors out;
  if (c.repetition_penalty != 1.0) out.push_back(std::make_unique<RepetitionPenalty>(c.repetition_penalty));
  if (c.no_repeat_ngram_size > 0) out.push_back(std::make_unique<NoRepeatNgram>(c.no_repeat_ngram_size));
  if (c.min_length > 0) out.push_back(std::make_unique<MinLength>(c.min_length, c.eos_token_id));
  if (c.forced_bos_token_id) out.push_back(std::make_unique<ForcedToken>(1, *c.forced_bos_token_id));
  // At max_length − 1 tokens the loop appends its last token, so the forced end closes every
  // sequence that reaches the limit.
  if (c.forced_eos_token_id) out.push_back(std::make_unique<ForcedToken>(c.max_length - 1, *c.forced_eos_token_id));
  return out;
}

void apply(const LogitsProcessors& processors, std::span<float> scores, std::span<const int64_t> tokens) {
  for (const auto& p : processors) p->apply(scores, tokens);
}

}  // namespace transformers::generation
