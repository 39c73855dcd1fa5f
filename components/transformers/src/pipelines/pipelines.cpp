// The translation and summarization pipelines: tokenizer, encoder-decoder
// model and generation settings of one kind, built from local files.
#include "transformers/pipelines.hpp"

#include <ATen/ops/ones_like.h>
#include <ATen/ops/tensor.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <exception>

#include "compute.hpp"
#include "models/seq2seq.hpp"
#include "generation/generation.hpp"

namespace transformers {

namespace {

// The model and its input rules, shared by both pipelines.
struct Seq2SeqRunner {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<Seq2SeqModel> model;
  c10::Device device = c10::kCPU;
  int64_t max_source_tokens = 0;

  // Generates for one tokenized input and returns the text without special tokens.
  runtime::Result<std::string, std::string> run(std::vector<int> ids, const GenerationConfig& g) const {
    if (max_source_tokens > 0 && static_cast<int64_t>(ids.size()) > max_source_tokens) {
      // Longer input than the model has positions for: keep its start and its
      // end token.
      int last = ids.back();
      ids.resize(static_cast<std::size_t>(max_source_tokens - 1));
      ids.push_back(last);
    }
    std::vector<int64_t> wide(ids.begin(), ids.end());
    at::Tensor input = at::tensor(wide, at::TensorOptions().dtype(at::kLong)).view({1, -1}).to(device);
    at::Tensor mask = at::ones_like(input);
    auto out = generate(*model, input, mask, g);
    if (!out) return runtime::err(out.error());
    const auto& tokens = out->front().tokens;
    std::vector<int> narrow(tokens.begin(), tokens.end());
    return clean_up_tokenization(tokenizer->decode(narrow, true));
  }
};

struct Built {
  Seq2SeqRunner runner;
  GenerationConfig defaults;
  std::string summarization_prefix;
};

runtime::Result<Built, std::string> build_seq2seq(ModelKind kind, const std::string& weights, const std::string& config,
                                                  const TokenizerFiles& tokenizer_files, Device requested) {
  const models::Seq2SeqFamily* family = models::find_seq2seq_family(kind);
  if (!family) return runtime::err(std::string("this model kind is not an encoder-decoder model"));
  auto device = detail::resolve_device(requested);
  if (!device) return runtime::err(device.error());
  detail::configure_compute_threads();
  auto tokenizer = load_tokenizer(kind, tokenizer_files);
  if (!tokenizer) return runtime::err(tokenizer.error());
  auto file = SafeTensors::open(weights);
  if (!file) return runtime::err(file.error());
  auto model = family->build(kind, config, std::move(*file), *device);
  if (!model) return runtime::err(model.error());
  Built b;
  b.runner.tokenizer = std::move(*tokenizer);
  b.runner.model = std::move(model->model);
  b.runner.device = *device;
  b.runner.max_source_tokens = model->max_source_tokens;
  b.defaults = model->defaults;
  b.summarization_prefix = std::move(model->summarization_prefix);
  return b;
}

// libtorch reports failures (allocation, device) by exceptions: they end
// here as errors.
template <class F>
auto guarded(F f) -> decltype(f()) {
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

runtime::Result<TranslationPipeline, std::string> TranslationPipeline::build(const TranslationPipelineOptions& o) {
  return guarded([&]() -> runtime::Result<TranslationPipeline, std::string> {
    if (o.kind != ModelKind::Nllb) return runtime::err(std::string("translation needs a model of the NLLB kind"));
    auto built = build_seq2seq(o.kind, o.weights, o.config, {o.vocab, o.merges}, o.device);
    if (!built) return runtime::err(built.error());
    auto impl = std::make_shared<Impl>();
    impl->runner = std::move(built->runner);
    // The kind's settings; the length limit and the token ids are config.json's.
    GenerationConfig g = built->defaults;
    g.num_beams = 4;
    g.early_stopping = true;
    g.length_penalty = 1.0;
    g.no_repeat_ngram_size = 0;
    g.min_length = 0;
    g.repetition_penalty = 1.0;
    g.do_sample = false;
    g.num_return_sequences = 1;
    g.forced_bos_token_id.reset();  // the target language, per call
    impl->generation = g;
    impl->sources = o.source_languages;
    impl->targets = o.target_languages;
    return TranslationPipeline(std::move(impl));
  });
}

const GenerationConfig& TranslationPipeline::generation() const { return impl_->generation; }

runtime::Result<std::vector<std::string>, std::string> TranslationPipeline::translate(
    const std::vector<std::string>& texts, const std::string& source, const std::string& target) const {
  auto accepted = [](const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
  };
  if (!accepted(impl_->sources, source)) return runtime::err("the source language " + source + " is not accepted");
  if (!accepted(impl_->targets, target)) return runtime::err("the target language " + target + " is not accepted");
  const Seq2SeqRunner& r = impl_->runner;
  auto target_id = r.tokenizer->token_to_id(target);
  if (!target_id) return runtime::err("the vocabulary has no token for the language " + target);
  GenerationConfig g = impl_->generation;
  // Decoding starts with the target language's token, as NLLB expects.
  g.forced_bos_token_id = *target_id;
  return guarded([&]() -> runtime::Result<std::vector<std::string>, std::string> {
    std::vector<std::string> out;
    for (const auto& text : texts) {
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

runtime::Result<SummarizationPipeline, std::string> SummarizationPipeline::build(const SummarizationPipelineOptions& o) {
  return guarded([&]() -> runtime::Result<SummarizationPipeline, std::string> {
    const models::Seq2SeqFamily* family = models::find_seq2seq_family(o.kind);
    if (!family || o.kind == ModelKind::Nllb) return runtime::err(std::string("this model kind cannot summarize"));
    if (family->needs_merges && !o.merges) return runtime::err(std::string("No merges specified!"));
    auto built = build_seq2seq(o.kind, o.weights, o.config, {o.vocab, o.merges.value_or(std::string())}, o.device);
    if (!built) return runtime::err(built.error());
    auto impl = std::make_shared<Impl>();
    impl->runner = std::move(built->runner);
    // The caller's settings with the model's own token ids.
    GenerationConfig g = o.generation;
    const GenerationConfig& d = built->defaults;
    g.decoder_start_token_id = d.decoder_start_token_id;
    g.eos_token_id = d.eos_token_id;
    g.pad_token_id = d.pad_token_id;
    g.forced_bos_token_id = d.forced_bos_token_id;
    g.forced_eos_token_id = d.forced_eos_token_id;
    impl->generation = g;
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
