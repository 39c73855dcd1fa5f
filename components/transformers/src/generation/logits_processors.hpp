#pragma once
// The decoding rules of the generation settings. Each rule is a small
// processor of one row's log-probabilities, given the sequence that row would
// extend; the processors are built once from the settings and applied in
// order before each next token is chosen (greedily or among the beams).
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "transformers/generation_config.hpp"

namespace transformers::generation {

class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  // `scores`: the log-probabilities over the vocabulary; `tokens`: the
  // sequence so far, decoder start first.
  virtual void apply(std::span<float> scores, std::span<const int64_t> tokens) const = 0;
};

// Scores of tokens already in the sequence: divided by the penalty when
// positive, multiplied by it when negative.
class RepetitionPenalty final : public LogitsProcessor {
 public:
  explicit RepetitionPenalty(double penalty) : penalty_(penalty) {}
  void apply(std::span<float> scores, std::span<const int64_t> tokens) const override;

 private:
  double penalty_;
};

// Bans every token that would complete an n-gram already in the sequence.
class NoRepeatNgram final : public LogitsProcessor {
 public:
  explicit NoRepeatNgram(int64_t n) : n_(n) {}
  void apply(std::span<float> scores, std::span<const int64_t> tokens) const override;

 private:
  int64_t n_;
};

// Bans the end token while the sequence is shorter than the minimum.
class MinLength final : public LogitsProcessor {
 public:
  MinLength(int64_t min_length, int64_t eos) : min_length_(min_length), eos_(eos) {}
  void apply(std::span<float> scores, std::span<const int64_t> tokens) const override;

 private:
  int64_t min_length_, eos_;
};

// Leaves only `token` possible when the sequence has `length` tokens: the
// forced first token (length 1) and the forced last one (max_length − 1).
class ForcedToken final : public LogitsProcessor {
 public:
  ForcedToken(int64_t length, int64_t token) : length_(length), token_(token) {}
  void apply(std::span<float> scores, std::span<const int64_t> tokens) const override;

 private:
  int64_t length_, token_;
};

using LogitsProcessors = std::vector<std::unique_ptr<const LogitsProcessor>>;

// The processors of these settings, in the order they apply: repetition
// penalty, no repeated n-grams, minimum length, forced first token, forced
// last token. A neutral setting gives none.
LogitsProcessors make_processors(const GenerationConfig& c);

void apply(const LogitsProcessors& processors, std::span<float> scores, std::span<const int64_t> tokens);

}  // namespace transformers::generation
