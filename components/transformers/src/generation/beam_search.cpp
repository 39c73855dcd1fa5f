// Beam search, in three parts per step: candidate selection (the best
// continuations of each input's beams), hypothesis bookkeeping (finished
// sequences kept per input) and the reordering of the beams and their cache.
#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "generation/decoding.hpp"
#include "kernels/rows.hpp"
#include "kernels/vector_math.hpp"

namespace transformers::generation {

namespace {

constexpr float kImpossible = -std::numeric_limits<float>::infinity();

// The score of a beam without a sequence of its own: at the first step every
// beam of an input but the first (they all hold the same start token), and
// the fillers of an input whose candidates ran out. Far below any reachable
// score, so that such a beam's candidates rank after every real one, yet
// finite, so that they still rank above what the processors ruled out; this
// is how the reference starts its beams, and its results depend on it.
constexpr double kSilentBeamScore = -1e9;

#if defined(__x86_64__)
// Offers p[v] + add for v in [v, hi) in order, eight at a time, skipping the
// eights where none is above the current threshold; returns where it
// stopped (the last values that are not a whole eight are left).
template <typename Threshold, typename Offer>
__attribute__((target("avx2,fma"))) int64_t skim_avx2(const float* p, float add, int64_t v, int64_t hi,
                                                      const Threshold& threshold, const Offer& offer) {
  const __m256 a = _mm256_set1_ps(add);
  float s[8];
  for (; v + 8 <= hi; v += 8) {
    const __m256 x = _mm256_add_ps(_mm256_loadu_ps(p + v), a);
    if (_mm256_movemask_ps(_mm256_cmp_ps(x, _mm256_set1_ps(threshold()), _CMP_GT_OQ)) == 0) continue;
    _mm256_storeu_ps(s, x);
    for (int j = 0; j < 8; ++j) offer(v + j, s[j]);
  }
  return v;
}
#endif

// A continuation of one beam by one token.
struct Candidate {
  int64_t row = 0;    // the beam's decoder row
  int64_t token = 0;
  float score = 0;    // the beam's score plus the token's log-probability
};

// Into `top` (sorted by `before`, at most `keep`), the best continuations of
// row r by the tokens [lo, hi).
template <typename Before>
void best_of_part(const float* p, float add, int64_t r, int64_t lo, int64_t hi, int64_t keep, const Before& before,
                  std::vector<Candidate>& top) {
  auto offer = [&](int64_t v, float s) {
    if (static_cast<int64_t>(top.size()) == keep && !(s > top.back().score)) return;
    Candidate c{r, v, s};
    top.insert(std::upper_bound(top.begin(), top.end(), c, before), c);
    if (static_cast<int64_t>(top.size()) > keep) top.pop_back();
  };
  int64_t v = lo;
  for (; v < hi && static_cast<int64_t>(top.size()) < keep; ++v) offer(v, p[v] + add);
#if defined(__x86_64__)
  if (kernels::has_avx2()) v = skim_avx2(p, add, v, hi, [&] { return top.back().score; }, offer);
#endif
  for (; v < hi; ++v) offer(v, p[v] + add);
}

// Per input, its best continuations, best first: twice as many as there are
// beams, so that the beams can be filled even when the first half all end
// their sequences. A continuation's score is its beam's score plus the
// token's processed log-probability (`log_probs` [inputs × beams, vocab]).
// Each part of a row keeps its own best while it is read, in parallel, and
// the parts of an input's rows are merged; equal scores rank by beam, then
// token, an order without ties, so the merge is the best of the whole.
std::vector<std::vector<Candidate>> select_candidates(const at::Tensor& log_probs, const std::vector<double>& scores,
                                                      int64_t inputs, int64_t beams) {
  const int64_t vocab = log_probs.size(1), rows = inputs * beams;
  const int64_t keep = std::min<int64_t>(2 * beams, beams * vocab);
  const int64_t parts = kernels::row_parts(vocab);
  auto before = [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && (a.row < b.row || (a.row == b.row && a.token < b.token)));
  };
  std::vector<std::vector<Candidate>> best(static_cast<std::size_t>(rows * parts));
  const float* lp = log_probs.data_ptr<float>();
  kernels::for_row_parts(rows, vocab, [&](int64_t t, int64_t r, int64_t lo, int64_t hi) {
    best_of_part(lp + r * vocab, static_cast<float>(scores[static_cast<std::size_t>(r)]), r, lo, hi, keep, before,
                 best[static_cast<std::size_t>(t)]);
  });
  std::vector<std::vector<Candidate>> out(static_cast<std::size_t>(inputs));
  for (int64_t b = 0; b < inputs; ++b) {
    auto& merged = out[static_cast<std::size_t>(b)];
    for (int64_t t = b * beams * parts; t < (b + 1) * beams * parts; ++t) {
      const auto& top = best[static_cast<std::size_t>(t)];
      merged.insert(merged.end(), top.begin(), top.end());
    }
    std::sort(merged.begin(), merged.end(), before);
    if (static_cast<int64_t>(merged.size()) > keep) merged.resize(static_cast<std::size_t>(keep));
  }
  return out;
}

// The finished sequences of one input; the best `beams` are kept, each
// scored by its summed log-probabilities over its length^length_penalty.
class Hypotheses {
 public:
  Hypotheses(int64_t beams, double length_penalty, bool early_stopping)
      : beams_(beams), length_penalty_(length_penalty), early_stopping_(early_stopping) {}

  void add(std::vector<int64_t> tokens, double sum_logprobs, std::size_t length) {
    const double score = sum_logprobs / std::pow(static_cast<double>(length), length_penalty_);
    if (full() && score <= worst()) return;
    items_.emplace_back(score, std::move(tokens));
    if (static_cast<int64_t>(items_.size()) > beams_) items_.erase(worst_item());
  }

  // Nothing still open can do better: with early stopping as soon as there
  // are enough; else when the best open score, at its length, falls short of
  // the worst kept.
  bool done(double best_sum_logprobs, int64_t length) const {
    if (!full()) return false;
    if (early_stopping_) return true;
    return worst() >= best_sum_logprobs / std::pow(static_cast<double>(length), length_penalty_);
  }

  GeneratedSequence best() const {
    GeneratedSequence out;
    out.score = -std::numeric_limits<double>::infinity();
    for (const auto& [score, tokens] : items_) {
      if (score > out.score) out = {tokens, score};
    }
    return out;
  }

 private:
  using Item = std::pair<double, std::vector<int64_t>>;
  bool full() const { return static_cast<int64_t>(items_.size()) >= beams_; }
  std::vector<Item>::const_iterator worst_item() const {
    return std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
  }
  double worst() const { return worst_item()->first; }

  int64_t beams_;
  double length_penalty_;
  bool early_stopping_;
  std::vector<Item> items_;
};

// The open beams: one decoder row each, inputs × beams rows.
struct Beams {
  at::Tensor sequences;         // [rows, length]
  std::vector<double> scores;   // summed log-probabilities
  std::vector<bool> own;        // the beam has a sequence of its own (not silent)
};

// The next step's beams, row by row.
struct NextBeams {
  std::vector<int64_t> rows, tokens;
  std::vector<double> scores;
  std::vector<bool> own;
  void add(int64_t row, int64_t token, double score, bool has_own) {
    rows.push_back(row);
    tokens.push_back(token);
    scores.push_back(score);
    own.push_back(has_own);
  }
};

}  // namespace

std::vector<GeneratedSequence> beam_search(Seq2SeqModel& model, const at::Tensor& enc, const at::Tensor& mask,
                                           const GenerationConfig& c, const LogitsProcessors& processors) {
  // The encoder states keep one row per input; the model broadcasts them
  // over the input's beams.
  const int64_t inputs = enc.size(0), K = c.num_beams, rows = inputs * K;
  Beams beams{at::full({rows, 1}, c.decoder_start_token_id, at::TensorOptions().dtype(at::kLong)),
              std::vector<double>(static_cast<std::size_t>(rows), kSilentBeamScore),
              std::vector<bool>(static_cast<std::size_t>(rows), false)};
  for (int64_t b = 0; b < inputs; ++b) {
    beams.scores[static_cast<std::size_t>(b * K)] = 0;
    beams.own[static_cast<std::size_t>(b * K)] = true;
  }
  std::vector<Hypotheses> finished(static_cast<std::size_t>(inputs), Hypotheses(K, c.length_penalty, c.early_stopping));
  std::vector<bool> done(static_cast<std::size_t>(inputs), false);
  DecoderCache cache;
  DecoderCache* cp = c.use_cache ? &cache : nullptr;

  for (int64_t cur_len = 1; cur_len < c.max_length; ++cur_len) {
    // Every beam's next-token scores, processed, plus the beam's own.
    at::Tensor lp = next_log_probs(model, beams.sequences, enc, mask, cp);
    const int64_t vocab = lp.size(1);
    for (int64_t r = 0; r < rows; ++r) {
      float* p = lp.data_ptr<float>() + r * vocab;
      apply(processors, {p, static_cast<std::size_t>(vocab)}, row_tokens(beams.sequences, r));
    }
    const auto candidates = select_candidates(lp, beams.scores, inputs, K);

    NextBeams next;
    for (int64_t b = 0; b < inputs; ++b) {
      const auto ib = static_cast<std::size_t>(b);
      if (done[ib]) {
        for (int64_t k = 0; k < K; ++k) next.add(b * K, c.pad_token_id, kSilentBeamScore, false);
        continue;
      }
      int64_t taken = 0;
      const auto& cands = candidates[ib];
      for (std::size_t rank = 0; rank < cands.size() && taken < K; ++rank) {
        const Candidate& cand = cands[rank];
        if (cand.score == kImpossible) break;
        if (cand.token == c.eos_token_id) {
          // An end below the top beams is not kept. A finished sequence's
          // length: its tokens after the decoder start, the end included.
          if (static_cast<int64_t>(rank) >= K) continue;
          auto tokens = row_tokens(beams.sequences, cand.row);
          const std::size_t length = tokens.size();
          tokens.push_back(cand.token);
          finished[ib].add(std::move(tokens), cand.score, length);
        } else {
          next.add(cand.row, cand.token, cand.score, beams.own[static_cast<std::size_t>(cand.row)]);
          ++taken;
        }
      }
      // Every candidate was an end or impossible: silent fillers.
      for (; taken < K; ++taken) next.add(b * K, c.pad_token_id, kSilentBeamScore, false);
      done[ib] = finished[ib].done(cands.front().score, cur_len);
    }
    if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;

    // The beams follow their candidates: sequences, scores and the cache.
    at::Tensor order = at::tensor(next.rows, at::TensorOptions().dtype(at::kLong));
    at::Tensor tokens = at::tensor(next.tokens, at::TensorOptions().dtype(at::kLong)).unsqueeze(1);
    beams.sequences = at::cat({beams.sequences.index_select(0, order), tokens}, 1);
    beams.scores = std::move(next.scores);
    beams.own = std::move(next.own);
    if (cp) cache.select_rows(order);
  }

  std::vector<GeneratedSequence> out;
  for (int64_t b = 0; b < inputs; ++b) {
    auto& h = finished[static_cast<std::size_t>(b)];
    if (!done[static_cast<std::size_t>(b)]) {
      // At the length limit the open beams join the finished ones; an open
      // beam's length is its tokens after the decoder start.
      for (int64_t k = 0; k < K; ++k) {
        const int64_t r = b * K + k;
        if (!beams.own[static_cast<std::size_t>(r)]) continue;
        auto tokens = row_tokens(beams.sequences, r);
        const std::size_t length = tokens.size() - 1;
        h.add(std::move(tokens), beams.scores[static_cast<std::size_t>(r)], length);
      }
    }
    out.push_back(h.best());
  }
  return out;
}

}  // namespace transformers::generation
