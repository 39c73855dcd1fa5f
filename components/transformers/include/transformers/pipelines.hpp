#pragma once
// The three pipelines the language services hand their work to: translation
// (NLLB), summarization (BART, T5, LongT5, Pegasus, ProphetNet) and token
// classification (XLM-RoBERTa). Built from local model files; every build
// maps the weights afresh (no copy) and owns its model. No torch types here,
// so that the callers compile without libtorch's headers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "transformers/generation_config.hpp"
#include "transformers/tokenizer.hpp"

namespace transformers {

// Where a model runs. Mps is the Apple GPU: not on Linux, where it resolves
// to the first CUDA device when libtorch has one, else the CPU.
enum class Device { Cpu, Cuda, Mps };

bool cuda_available();

struct TranslationPipelineOptions {
  ModelKind kind = ModelKind::Nllb;
  std::string weights;  // model.safetensors
  std::string config;   // config.json
  std::string vocab;    // tokenizer.json
  std::string merges;   // sentencepiece.bpe.model
  // FLORES-200 codes the pipeline accepts ("eng_Latn", …).
  std::vector<std::string> source_languages;
  std::vector<std::string> target_languages;
  Device device = Device::Cpu;
};

class TranslationPipeline {
 public:
  static runtime::Result<TranslationPipeline, std::string> build(const TranslationPipelineOptions& options);
  // One translation per text. A language outside the accepted lists is an error.
  runtime::Result<std::vector<std::string>, std::string> translate(const std::vector<std::string>& texts,
                                                                   const std::string& source,
                                                                   const std::string& target) const;
  // The generation settings in use (from config.json and the kind's defaults).
  const GenerationConfig& generation() const;

  struct Impl;

 private:
  explicit TranslationPipeline(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct SummarizationPipelineOptions {
  ModelKind kind = ModelKind::Bart;
  std::string weights;  // model.safetensors
  std::string config;   // config.json
  std::string vocab;    // vocab.json, spiece.model or prophetnet.tokenizer
  std::optional<std::string> merges;  // merges.txt (BART); Pegasus is given its spiece.model again
  GenerationConfig generation;        // lengths, beams, penalties; token ids come from config.json
  Device device = Device::Cpu;
};

class SummarizationPipeline {
 public:
  static runtime::Result<SummarizationPipeline, std::string> build(const SummarizationPipelineOptions& options);
  // One summary per text.
  runtime::Result<std::vector<std::string>, std::string> summarize(const std::vector<std::string>& texts) const;

  struct Impl;

 private:
  explicit SummarizationPipeline(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct TokenClassificationPipelineOptions {
  ModelKind kind = ModelKind::XlmRoberta;
  std::string weights;  // model.safetensors
  std::string config;   // config.json (id2label)
  std::string vocab;    // sentencepiece.bpe.model
  bool lower_case = false;
  std::optional<bool> strip_accents;     // the kind's default when unset
  std::optional<bool> add_prefix_space;  // the kind's default when unset
  std::size_t batch_size = 64;
  Device device = Device::Cpu;
};

// One entity of a text: consecutive words of one type merged.
struct TokenEntity {
  std::string label;   // entity type, without its position prefix ("PER")
  std::string word;    // the words joined by single spaces
  double score = 0;    // product of the words' scores
  std::size_t word_start = 0, word_end = 0;  // word indices in the text, inclusive
};

class TokenClassificationPipeline {
 public:
  static runtime::Result<TokenClassificationPipeline, std::string> build(
      const TokenClassificationPipelineOptions& options);
  // Per text, its entities in text order. A word's label is that of its
  // first piece. A text longer than the model takes is read in overlapping
  // windows of whole words; where two overlap, an entity comes whole from the
  // window in which it lies further from the edge.
  runtime::Result<std::vector<std::vector<TokenEntity>>, std::string> predict(
      const std::vector<std::string>& texts) const;

  struct Impl;

 private:
  explicit TokenClassificationPipeline(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace transformers
