// Greedy and beam search on a toy model defined here.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <limits>
#include <set>

#include "generation/generation.hpp"
#include "generation/logits_processors.hpp"
#include "kernels.hpp"
#include "layers/layers.hpp"

using namespace transformers;

namespace {

// A tiny decoder: the next-token scores depend on the mean embedding of the
// tokens so far and on the mean encoder state. The cache holds the decoder
// tokens' embeddings, so cached and uncached steps compute the same numbers.
class ToyModel : public Seq2SeqModel {
 public:
  // The weights are deterministic, built from sin and cos in double, with no seed. Only token 1
  // gets a bias, and base() makes it the end token, so eos_bias raises how likely sequences are to
  // end.
  explicit ToyModel(int64_t vocab = 11, int64_t hidden = 8, double eos_bias = 0.0) : vocab_(vocab) {
    auto opts = at::TensorOptions().dtype(at::kDouble);
    emb_ = at::sin(at::arange(vocab * hidden, opts) * 1.7).view({vocab, hidden});
    out_ = at::cos(at::arange(hidden * vocab, opts) * 0.9).view({hidden, vocab}) * 3.0;
    bias_ = at::zeros({vocab}, opts);
    bias_[1] = eos_bias;
  }
  // Counts calls to decode.
  int steps = 0;

  // The encoder output is just the embeddings, shaped [batch, length, hidden]; the mask is not
  // used.
  at::Tensor encode(const at::Tensor& ids, const at::Tensor&) override { return emb_.index_select(0, ids.flatten()).view({ids.size(0), ids.size(1), -1}); }

  at::Tensor decode(const at::Tensor& dec, const at::Tensor& enc, const at::Tensor& mask, DecoderCache* cache) override {
    ++steps;
    at::Tensor e = emb_.index_select(0, dec.flatten()).view({dec.size(0), dec.size(1), -1});
    // fresh is the number of new tokens. Only their logits are returned, so a cached step returns
    // one position and an uncached call returns all of them.
    const int64_t fresh = dec.size(1);
    if (cache) {
      // The cache keeps every embedding so far, so a cached step sees the same full prefix as an
      // uncached one.
      if (!cache->empty()) e = at::cat({cache->tensors[0], e}, 1);
      cache->tensors = {e};
    }
    // The encoder states have one row per input, the decoder rows are its beams.
    at::Tensor m = mask.to(at::kDouble).unsqueeze(-1);
    // A masked mean over each input's positions, repeated once per beam. With 3 inputs and 9 rows
    // each mean is repeated 3 times in a row, so the decoder's rows must be a multiple of the
    // encoder's.
    at::Tensor ctx = ((enc * m).sum(1) / m.sum(1)).repeat_interleave(dec.size(0) / enc.size(0), 0);
    // Every position sees the mean of the tokens up to it.
    const int64_t total = e.size(1);
    // Dividing cumsum by 1, 2, … gives each position the running mean; for embeddings a and b,
    // position 1 gets (a+b)/2.
    at::Tensor counts = at::arange(1, total + 1, at::TensorOptions().dtype(at::kDouble)).view({1, total, 1});
    at::Tensor h = at::tanh(e.cumsum(1) / counts * 2.0 + ctx.unsqueeze(1) + e);
    return (at::matmul(h, out_) + bias_).slice(1, total - fresh);
  }

  // Summed log-probabilities of the tokens after the first, with no processing.
  double sequence_logprob(const std::vector<int64_t>& tokens, const at::Tensor& ids) {
    at::Tensor mask = at::ones_like(ids);
    at::Tensor enc = encode(ids, mask);
    double sum = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      std::vector<int64_t> prefix(tokens.begin(), tokens.begin() + static_cast<long>(i));
      at::Tensor dec = at::tensor(prefix, at::TensorOptions().dtype(at::kLong)).unsqueeze(0);
      at::Tensor logits = decode(dec, enc, mask, nullptr);
      at::Tensor lp = at::log_softmax(logits.select(1, logits.size(1) - 1).to(at::kFloat), -1);
      sum += lp[0][tokens[i]].item<float>();
    }
    return sum;
  }

 private:
  int64_t vocab_;
  at::Tensor emb_, out_, bias_;
};

// Three inputs of four tokens each.
at::Tensor inputs() { return at::tensor({3, 5, 7, 2, 4, 6, 8, 9, 10, 3, 3, 5}, at::TensorOptions().dtype(at::kLong)).view({3, 4}); }

GenerationConfig base() {
  GenerationConfig c;
  c.max_length = 24;
  c.decoder_start_token_id = 2;
  c.eos_token_id = 1;
  c.pad_token_id = 0;
  c.early_stopping = true;
  return c;
}

// Returns one token list per input, or nothing if generate failed.
std::vector<std::vector<int64_t>> run(ToyModel& m, const GenerationConfig& c) {
  auto ids = inputs();
  auto r = generate(m, ids, at::ones_like(ids), c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  std::vector<std::vector<int64_t>> out;
  if (r.ok()) {
    for (auto& s : *r) out.push_back(s.tokens);
  }
  return out;
}

// Scans every window of n tokens; an insert that finds the window already present means it
// repeats. For {1,2,3,1,2,3} and n = 3, {1,2,3} appears at 0 and at 3.
bool has_repeated_ngram(const std::vector<int64_t>& t, std::size_t n) {
  std::set<std::vector<int64_t>> seen;
  for (std::size_t i = 0; i + n <= t.size(); ++i) {
    if (!seen.insert(std::vector<int64_t>(t.begin() + static_cast<long>(i), t.begin() + static_cast<long>(i + n))).second) return true;
  }
  return false;
}

TEST(Generation, OneBeamEqualsGreedy) {
  // A vocabulary of 40,000 is read in several parts on the pool, by greedy's
  // best token and by the beams' candidates alike.
  for (auto [vocab, eos_bias] : {std::pair{11L, 0.0}, std::pair{11L, 2.5}, std::pair{40000L, 0.0}}) {
    ToyModel m(vocab, 8, eos_bias);
    GenerationConfig greedy = base();
    GenerationConfig beam = base();
    beam.num_beams = 1;
    auto g = run(m, greedy);
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g, run(m, beam));
    for (auto& t : g) EXPECT_EQ(t.front(), 2);  // the decoder start token
  }
}

TEST(Generation, CachedAndUncachedDecodingAgree) {
  for (int64_t beams : {1, 3}) {
    for (int64_t ngram : {0, 3}) {
      ToyModel m(11, 8, 1.0);
      GenerationConfig c = base();
      c.num_beams = beams;
      c.no_repeat_ngram_size = ngram;
      c.use_cache = true;
      auto cached = run(m, c);
      c.use_cache = false;
      EXPECT_EQ(cached, run(m, c)) << "beams " << beams << " ngram " << ngram;
    }
  }
}

TEST(Generation, NoRepeatedNgramOfTheGivenSize) {
  ToyModel m;
  GenerationConfig c = base();
  c.num_beams = 3;
  auto free_run = run(m, c);
  bool repeats = false;
  for (auto& t : free_run) repeats = repeats || has_repeated_ngram(t, 3);
  // Unless the unconstrained run repeats, the check below would prove nothing.
  ASSERT_TRUE(repeats) << "the toy model should repeat itself when left alone";
  c.no_repeat_ngram_size = 3;
  for (int64_t beams : {1, 3}) {
    c.num_beams = beams;
    for (auto& t : run(m, c)) EXPECT_FALSE(has_repeated_ngram(t, 3));
  }
}

TEST(Generation, NoSequenceEndsBeforeTheMinimumLength) {
  ToyModel m(11, 8, 8.0);  // the end token is by far the likeliest
  GenerationConfig c = base();
  for (int64_t beams : {1, 3}) {
    c.num_beams = beams;
    c.min_length = 0;
    // With no minimum, the strong end token ends every sequence within three tokens.
    for (auto& t : run(m, c)) EXPECT_LE(t.size(), 3u);
    c.min_length = 7;
    for (auto& t : run(m, c)) {
      ASSERT_EQ(t.back(), 1);
      EXPECT_GE(t.size() - 1, 7u);  // tokens before the end token, start included
    }
  }
}

TEST(Generation, BeamScoresFollowTheLengthPenalty) {
  for (double lp : {1.0, 2.0, 0.5}) {
    ToyModel m(11, 8, 1.5);
    GenerationConfig c = base();
    c.num_beams = 3;
    c.length_penalty = lp;
    auto ids = inputs();
    auto r = generate(m, ids, at::ones_like(ids), c);
    ASSERT_TRUE(r.ok());
    for (int64_t b = 0; b < 3; ++b) {
      const auto& s = (*r)[static_cast<std::size_t>(b)];
      // Result b belongs to input row b, so its log-probability is computed against that row
      // alone.
      double sum = m.sequence_logprob(s.tokens, ids.slice(0, b, b + 1));
      // Normalised by the tokens after the decoder start, an end token included.
      std::size_t length = s.tokens.size() - 1;
      // For example, a sum of -6 over length 4 with a penalty of 2 gives -6/16 = -0.375.
      EXPECT_NEAR(s.score, sum / std::pow(static_cast<double>(length), lp), 1e-4) << "penalty " << lp;
    }
  }
}

TEST(Generation, ForcedFirstAndLastTokens) {
  ToyModel m;
  GenerationConfig c = base();
  c.max_length = 9;
  // Token 7 must follow the start token, and the sequence must end in 1 within 9 tokens.
  c.forced_bos_token_id = 7;
  c.forced_eos_token_id = 1;
  for (int64_t beams : {1, 3}) {
    c.num_beams = beams;
    for (auto& t : run(m, c)) {
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t[1], 7);
      EXPECT_LE(t.size(), 9u);
      EXPECT_EQ(t.back(), 1);
    }
  }
}

TEST(Generation, RefusesSamplingAndBadShapes) {
  ToyModel m;
  GenerationConfig c = base();
  c.do_sample = true;
  auto ids = inputs();
  EXPECT_FALSE(generate(m, ids, at::ones_like(ids), c).ok());
  // A 1-D tensor of ids is refused as well as sampling.
  EXPECT_FALSE(generate(m, ids.flatten(), at::ones_like(ids), base()).ok());
}

// Each rule of the settings on one row of scores, in the order they apply.
TEST(LogitsProcessors, EachRuleOnOneRow) {
  // The value a rule sets to ban a token.
  const float x = -std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    GenerationConfig settings;
    std::vector<int64_t> tokens;
    std::vector<float> scores, expected;
  };
  auto with = [](auto set) {
    GenerationConfig c;
    c.eos_token_id = 1;
    set(c);
    return c;
  };
  // In the repetition penalty, tokens seen are 2 and 3 (3 twice, but penalized once): -2 becomes
  // -4, 4 becomes 2. For 2-grams, the last token 1 followed by 2 has occurred, so 2 is banned.
  // With min_length 3, two tokens ban the end token and three allow it. A forced token gets 0 and
  // all others -inf. In the last case both forcing rules apply, and the end token wins because its
  // rule runs second.
  const Case cases[] = {
      {"neutral settings change nothing", with([](GenerationConfig&) {}), {0, 2}, {-1, -2, -3, -4}, {-1, -2, -3, -4}},
      {"repetition penalty on the tokens seen", with([](GenerationConfig& c) { c.repetition_penalty = 2.0; }),
       {2, 3, 3}, {-1, 0.5f, -2, 4}, {-1, 0.5f, -4, 2}},
      {"no repeated 2-grams", with([](GenerationConfig& c) { c.no_repeat_ngram_size = 2; }), {1, 2, 3, 1},
       {-1, -2, -3, -4}, {-1, -2, x, -4}},
      {"no repeated 3-grams, none to repeat", with([](GenerationConfig& c) { c.no_repeat_ngram_size = 3; }),
       {1, 2, 3, 1}, {-1, -2, -3, -4}, {-1, -2, -3, -4}},
      {"no end before the minimum length", with([](GenerationConfig& c) { c.min_length = 3; }), {0, 2},
       {-1, -2, -3, -4}, {-1, x, -3, -4}},
      {"the end once the minimum is reached", with([](GenerationConfig& c) { c.min_length = 3; }), {0, 2, 2},
       {-1, -2, -3, -4}, {-1, -2, -3, -4}},
      {"forced first token", with([](GenerationConfig& c) { c.forced_bos_token_id = 3; }), {0},
       {-1, -2, -3, -4}, {x, x, x, 0}},
      {"forced last token", with([](GenerationConfig& c) {
         c.max_length = 4;
         c.forced_eos_token_id = 1;
       }),
       {0, 2, 3}, {-1, -2, -3, -4}, {x, 0, x, x}},
      {"the last token's rule applies after the first's", with([](GenerationConfig& c) {
         c.max_length = 2;
         c.forced_bos_token_id = 3;
         c.forced_eos_token_id = 1;
       }),
       {0}, {-1, -2, -3, -4}, {x, 0, x, x}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto processors = generation::make_processors(c.settings);
    std::vector<float> scores = c.scores;
    generation::apply(processors, scores, c.tokens);
    EXPECT_EQ(scores, c.expected);
  }
  // Neutral settings make no processors at all.
  EXPECT_TRUE(generation::make_processors(with([](GenerationConfig&) {})).empty());
}

}  // namespace

// Beam reordering of a cache with room to grow moves the filled steps in
// place; it must give what index_select gives, whatever the order's cycles.
TEST(DecoderCache, ReorderingInPlaceIsIndexSelect) {
  // Saved so the pool can be restored at the end.
  const int threads = kernels::threads();
  kernels::set_threads(4);
  // The orders include the identity, a swap, a 3-cycle, one row repeated, duplicates, a reversal,
  // and pairs.
  const std::vector<std::vector<int64_t>> orders = {
      {0, 1, 2, 3}, {1, 0, 2, 3}, {1, 2, 0, 3}, {2, 2, 2, 2}, {1, 0, 0, 2}, {3, 2, 1, 0}, {0, 0, 1, 1}};
  for (const auto& order : orders) {
    DecoderCache cache;
    // Three of five steps are filled, and only those three are compared.
    cache.steps = 3;
    for (int i = 0; i < 4; ++i) {
      // Adding 1000·i makes each tensor's values distinct.
      cache.tensors.push_back(at::arange(4 * 2 * 5 * 3, at::kFloat).view({4, 2, 5, 3}) + 1000 * i);
    }
    std::vector<at::Tensor> expected;
    const at::Tensor rows = at::tensor(order, at::kLong);
    // The expected rows are taken before select_rows changes the tensors in place.
    for (const auto& t : cache.tensors) expected.push_back(t.index_select(0, rows).narrow(2, 0, 3).clone());
    cache.select_rows(rows);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_TRUE(at::equal(cache.tensors[i].narrow(2, 0, 3), expected[i]))
          << "order " << rows << ", tensor " << i;
    }
  }
  // A row out of range is refused before anything moves.
  DecoderCache cache;
  cache.steps = 2;
  cache.tensors.push_back(at::arange(2 * 1 * 3 * 2, at::kFloat).view({2, 1, 3, 2}));
  const at::Tensor before = cache.tensors[0].clone();
  // Row 2 of a two-row cache must throw and leave the data as it was.
  EXPECT_THROW(cache.select_rows(at::tensor(std::vector<int64_t>{1, 2}, at::kLong)), std::out_of_range);
  EXPECT_TRUE(at::equal(cache.tensors[0], before));
  kernels::set_threads(threads);
}
