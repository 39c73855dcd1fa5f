// The translation and summarization pipelines: tokenizer, encoder-decoder
// model and generation settings of one family, built from local files.
#include "transformers/pipelines.hpp"

#include <ATen/ops/ones_like.h>
#include <ATen/ops/tensor.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <exception>

#include "generation/generation.hpp"
#include "pipelines/loading.hpp"

namespace transformers {

namespace {

// The model and its input rules, shared by both pipelines.
struct Seq2SeqRunner {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<Seq2SeqModel> model;
  c10::Device device = c10::kCPU;
  // Zero or less means the input length is not limited.
  int64_t max_source_tokens = 0;

  // Generates for one tokenized input and returns the text without special tokens.
  runtime::Result<std::string, std::string> run(std::vector<int> ids, const GenerationConfig& g) const {
    if (max_source_tokens > 0 && static_cast<int64_t>(ids.size()) > max_source_tokens) {
      // Longer input than the model has positions for: keep its start and its
      // end token.
      int last = ids.back();
      // The input is non-empty here because its size exceeds a positive limit. With a limit of 512
      // and 600 ids, the first 511 are kept and the last id is appended, giving 512.
      ids.resize(static_cast<std::size_t>(max_source_tokens - 1));
      ids.push_back(last);
    }
    std::vector<int64_t> wide(ids.begin(), ids.end());
    // The ids become a single-row batch [1, n] on the model's device.
    at::Tensor input = at::tensor(wide, at::TensorOptions().dtype(at::kLong)).view({1, -1}).to(device);
    // The only row has no padding, so every position is attended.
    at::Tensor mask = at::ones_like(input);
    auto out = generate(*model, input, mask, g);
    if (!out) return runtime::err(out.error());
    // Only the first returned sequence is used.
    const auto& tokens = out->front().tokens;
    std::vector<int> narrow(tokens.begin(), tokens.end());
    return clean_up_tokenization(tokenizer->decode(narrow, true));
  }
};

// This is the pipelines' own bundle, separate from the model family's `models::Built`: the runner,
// the resolved generation settings and the family's summarization prefix.
struct Built {
  Seq2SeqRunner runner;
  GenerationConfig generation;
  std::string summarization_prefix;
};

// Loads the family, merges the caller's generation settings with the model's defaults, and rejects
// a max_length the decoder cannot reach.
runtime::Result<Built, std::string> build_seq2seq(const std::string& family, Task task, const detail::ModelFiles& files,
                                                  const GenerationSettings& settings, Device requested) {
  auto loaded = detail::load_model(family, task, files, requested);
  if (!loaded) return runtime::err(loaded.error());
  Built b;
  // The caller's settings with the model's own token ids.
  b.generation = resolve(settings, loaded->model.defaults);
  const int64_t longest = loaded->model.max_target_tokens;
  // For example, 512 target positions and max_length 600 is an error. A family that reports 0
  // skips this check.
  if (longest > 0 && b.generation.max_length > longest) {
    return runtime::err("config.json: max_length " + std::to_string(b.generation.max_length) + " is beyond the " +
                        std::to_string(longest) + " tokens the weights have positions for (" + files.config + ")");
  }
  b.runner.tokenizer = std::move(loaded->tokenizer);
  // Only the encoder-decoder part of the built model is kept.
  b.runner.model = std::move(loaded->model.seq2seq);
  b.runner.device = loaded->device;
  b.runner.max_source_tokens = loaded->model.max_source_tokens;
  b.summarization_prefix = std::move(loaded->model.summarization_prefix);
  return b;
}

// libtorch reports failures (allocation, device) by exceptions: they end
// here as errors.
template <class F>
auto guarded(F f) -> decltype(f()) {
  // The return type is the Result type that f returns, so a caught exception becomes an error of
  // that same type. Anything not derived from std::exception passes through.
  try {
    return f();
  } catch (const std::exception& e) {
    return runtime::err(std::string("inference failed: ") + e.what());
  }
}

}  // namespace

struct TranslationPipeline::Impl {
  Seq2SeqRunner runner;
  GenerationConfig generation;
  std::vector<std::string> sources, targets;
};

// Loading runs inside `guarded`, so exceptions thrown while reading files or weights come back as
// errors.
runtime::Result<TranslationPipeline, std::string> TranslationPipeline::build(const TranslationPipelineOptions& o) {
  return guarded([&]() -> runtime::Result<TranslationPipeline, std::string> {
    auto built = build_seq2seq(o.family, Task::Translation, {o.weights, o.config, o.vocab, o.merges}, o.generation,
                               o.device);
    if (!built) return runtime::err(built.error());
    auto impl = std::make_shared<Impl>();
    impl->runner = std::move(built->runner);
    impl->generation = built->generation;
    impl->generation.forced_bos_token_id.reset();  // the target language, per call
    // `translate` accepts only the codes in these lists; an empty list accepts none.
    impl->sources = o.source_languages;
    impl->targets = o.target_languages;
    return TranslationPipeline(std::move(impl));
  });
}

// The returned settings never carry a forced start token, because it is set per call.
const GenerationConfig& TranslationPipeline::generation() const { return impl_->generation; }

runtime::Result<std::vector<std::string>, std::string> TranslationPipeline::translate(
    const std::vector<std::string>& texts, const std::string& source, const std::string& target) const {
  auto accepted = [](const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
  };
  if (!accepted(impl_->sources, source)) return runtime::err("the source language " + source + " is not accepted");
  if (!accepted(impl_->targets, target)) return runtime::err("the target language " + target + " is not accepted");
  const Seq2SeqRunner& r = impl_->runner;
  // The language code has to be a token of the vocabulary itself.
  auto target_id = r.tokenizer->token_to_id(target);
  if (!target_id) return runtime::err("the vocabulary has no token for the language " + target);
  // This copy gets the forced token, so the stored settings stay unchanged and calls with
  // different targets do not affect each other.
  GenerationConfig g = impl_->generation;
  // Decoding starts with the target language's token, as NLLB expects.
  g.forced_bos_token_id = *target_id;
  // The first text that fails ends the call, and no partial results are returned.
  return guarded([&]() -> runtime::Result<std::vector<std::string>, std::string> {
    std::vector<std::string> out;
    for (const auto& text : texts) {
      // The tokenizer encodes each text with the source language code.
      auto ids = r.tokenizer->encode(text, source);
      if (!ids) return runtime::err(ids.error());
      auto t = r.run(std::move(*ids), g);
      if (!t) return runtime::err(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  });
}

struct SummarizationPipeline::Impl {
  Seq2SeqRunner runner;
  GenerationConfig generation;
  std::string prefix;
};

// Same loading path as translation, but the generation settings stay fixed for every call.
runtime::Result<SummarizationPipeline, std::string> SummarizationPipeline::build(const SummarizationPipelineOptions& o) {
  return guarded([&]() -> runtime::Result<SummarizationPipeline, std::string> {
    auto built = build_seq2seq(o.family, Task::Summarization,
                               {o.weights, o.config, o.vocab, o.merges}, o.generation, o.device);
    if (!built) return runtime::err(built.error());
    auto impl = std::make_shared<Impl>();
    impl->runner = std::move(built->runner);
    impl->generation = built->generation;
    impl->prefix = std::move(built->summarization_prefix);
    return SummarizationPipeline(std::move(impl));
  });
}

runtime::Result<std::vector<std::string>, std::string> SummarizationPipeline::summarize(
    const std::vector<std::string>& texts) const {
  const Seq2SeqRunner& r = impl_->runner;
  return guarded([&]() -> runtime::Result<std::vector<std::string>, std::string> {
    std::vector<std::string> out;
    for (const auto& text : texts) {
      // The family's prefix is prepended to the raw text before tokenizing; an empty prefix leaves
      // the text as it is.
      auto ids = r.tokenizer->encode(impl_->prefix + text);
      if (!ids) return runtime::err(ids.error());
      auto t = r.run(std::move(*ids), impl_->generation);
      if (!t) return runtime::err(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  });
}

}  // namespace transformers
