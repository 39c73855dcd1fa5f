// The token-classification pipeline: words of each text, windows that fit
// the model, batched inference, word labels from their first pieces, and the
// merge of words into entities.
#include <ATen/ops/tensor.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numeric>

#include "pipelines/loading.hpp"
#include "pipelines/token_windows.hpp"
#include "transformers/pipelines.hpp"

namespace transformers {

namespace {

// Attention scores of one forward pass at most (floats): a batch of 64 long
// windows would need gigabytes, and tensors this small are reused by the
// allocator instead of mapped and faulted in afresh on every layer.
constexpr std::size_t kMaxScores = std::size_t{1} << 22;

// One model input: a window of one text's words.
struct Job {
  std::size_t text = 0, window = 0;
  std::vector<int64_t> ids;           // <s> pieces </s>
  std::vector<std::size_t> first;     // position of each word's first piece in `ids`
};

// The label of the highest score and its softmax probability, computed in
// double from the float scores.
tokcls::WordLabel best_label(const float* logits, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  const double top = logits[best];
  double sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - top);
  return {best, 1.0 / sum};
}

}  // namespace

struct TokenClassificationPipeline::Impl {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<TokenClassifier> model;
  tokcls::LabelNames labels;
  tokcls::WordOptions word_options;
  std::size_t batch_size = 64;

  // Label scores of every job, filled into `out[j]` (one label per word).
  void run(const std::vector<Job>& jobs, std::vector<std::vector<tokcls::WordLabel>>& out) const {
    // Similar lengths share a batch, so that little of it is padding.
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return jobs[a].ids.size() > jobs[b].ids.size(); });
    const int64_t pad = tokenizer->pad_id();
    std::size_t at = 0;
    while (at < order.size()) {
      const std::size_t longest = jobs[order[at]].ids.size();
      std::size_t rows = std::min(batch_size, order.size() - at);
      const std::size_t scores_per_row = static_cast<std::size_t>(model->num_heads()) * longest * longest;
      rows = std::max<std::size_t>(1, std::min(rows, kMaxScores / std::max<std::size_t>(scores_per_row, 1)));
      std::vector<int64_t> ids(rows * longest, pad), mask(rows * longest, 0);
      for (std::size_t r = 0; r < rows; ++r) {
        const Job& j = jobs[order[at + r]];
        std::copy(j.ids.begin(), j.ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * longest));
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * longest), j.ids.size(), 1);
      }
      const auto shape = std::vector<int64_t>{static_cast<int64_t>(rows), static_cast<int64_t>(longest)};
      at::Tensor input = at::tensor(ids, at::TensorOptions().dtype(at::kLong)).view(shape);
      at::Tensor attention = at::tensor(mask, at::TensorOptions().dtype(at::kLong)).view(shape);
      at::Tensor scores = model->logits(input, attention).to(at::kCPU).to(at::kFloat).contiguous();
      const int64_t n = scores.size(2);
      const float* p = scores.data_ptr<float>();
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t ji = order[at + r];
        auto& labels_out = out[ji];
        labels_out.clear();
        for (std::size_t pos : jobs[ji].first) {
          labels_out.push_back(best_label(p + (r * longest + pos) * static_cast<std::size_t>(n), n));
        }
      }
      at += rows;
    }
  }
};

runtime::Result<TokenClassificationPipeline, std::string> TokenClassificationPipeline::build(
    const TokenClassificationPipelineOptions& o) {
  try {
    if (o.batch_size == 0) return runtime::err(std::string("the batch size must be at least 1"));
    auto loaded = detail::load_model(o.family, Task::TokenClassification, {o.weights, o.config, o.vocab, {}}, o.device);
    if (!loaded) return runtime::err(loaded.error());
    auto impl = std::make_shared<Impl>();
    impl->tokenizer = std::move(loaded->tokenizer);
    impl->model = std::move(loaded->model.classifier);
    impl->labels = std::move(loaded->model.labels);
    // The family's defaults: XLM-RoBERTa neither lower-cases nor strips accents.
    impl->word_options.lower_case = o.lower_case;
    impl->word_options.strip_accents = o.strip_accents.value_or(false);
    impl->batch_size = o.batch_size;
    return TokenClassificationPipeline(std::move(impl));
  } catch (const std::exception& e) {
    return runtime::err(std::string("cannot build the model: ") + e.what());
  }
}

runtime::Result<std::vector<std::vector<TokenEntity>>, std::string> TokenClassificationPipeline::predict(
    const std::vector<std::string>& texts) const {
  try {
    c10::InferenceMode inference;
    const Impl& m = *impl_;
    // Pieces of one window: what the model takes less its two special tokens.
    const std::size_t budget = static_cast<std::size_t>(m.model->max_tokens() - 2);
    const std::size_t overlap = budget / 4;
    const int64_t bos = m.tokenizer->bos_id().value_or(0), eos = m.tokenizer->eos_id();

    std::vector<std::vector<tokcls::Word>> words(texts.size());
    std::vector<std::vector<std::size_t>> counts(texts.size());
    std::vector<std::vector<tokcls::Window>> windows(texts.size());
    std::vector<Job> jobs;
    for (std::size_t t = 0; t < texts.size(); ++t) {
      words[t] = tokcls::split_words(*m.tokenizer, texts[t], m.word_options);
      for (const auto& w : words[t]) counts[t].push_back(w.pieces.size());
      windows[t] = tokcls::plan_windows(counts[t], budget, overlap);
      for (std::size_t k = 0; k < windows[t].size(); ++k) {
        Job j{t, k, {bos}, {}};
        for (std::size_t i = windows[t][k].begin; i < windows[t][k].end; ++i) {
          const auto& pieces = words[t][i].pieces;
          j.first.push_back(j.ids.size());
          // A word longer than a window keeps the pieces that fit.
          j.ids.insert(j.ids.end(), pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(
                                                                           std::min(pieces.size(), budget)));
        }
        j.ids.push_back(eos);
        jobs.push_back(std::move(j));
      }
    }

    std::vector<std::vector<tokcls::WordLabel>> labels(jobs.size());
    m.run(jobs, labels);

    std::vector<std::vector<TokenEntity>> out(texts.size());
    std::size_t next = 0;
    for (std::size_t t = 0; t < texts.size(); ++t) {
      std::vector<std::vector<tokcls::WordLabel>> per_window;
      for (std::size_t k = 0; k < windows[t].size(); ++k) per_window.push_back(std::move(labels[next++]));
      auto word_labels = tokcls::stitch(windows[t], per_window, counts[t], m.labels);
      out[t] = tokcls::merge_entities(words[t], word_labels, m.labels);
    }
    return out;
  } catch (const std::exception& e) {
    return runtime::err(std::string("token classification failed: ") + e.what());
  }
}

}  // namespace transformers
