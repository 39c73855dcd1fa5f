#pragma once
// The three pipelines the language services hand their work to: translation
// (NLLB), summarization (Bart, T5, LongT5, Pegasus, ProphetNet) and token
// classification (XLM-RoBERTa), each built for a model family named as in
// families.hpp. Built from local model files; every build maps the weights
// afresh (no copy) and owns its model. No torch types here, so that the
// callers compile without libtorch's headers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "transformers/device.hpp"
#include "transformers/generation_config.hpp"

namespace transformers {

struct TranslationPipelineOptions {
  std::string family = "NLLB";
  std::string weights;  // model.safetensors
  std::string config;   // config.json
  std::string vocab;    // tokenizer.json
  std::string merges;   // sentencepiece.bpe.model
  // FLORES-200 codes the pipeline accepts ("eng_Latn", …).
  std::vector<std::string> source_languages;
  std::vector<std::string> target_languages;
  GenerationSettings generation;  // the forced first token is the target language's, per call
  Device device = Device::Cpu;
};

class TranslationPipeline {
 public:
  static runtime::Result<TranslationPipeline, std::string> build(const TranslationPipelineOptions& options);
  // One translation per text. A language outside the accepted lists is an error.
  runtime::Result<std::vector<std::string>, std::string> translate(const std::vector<std::string>& texts,
                                                                   const std::string& source,
                                                                   const std::string& target) const;
  // The generation settings in use (the options' over config.json's).
  const GenerationConfig& generation() const;

  struct Impl;

 private:
  explicit TranslationPipeline(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct SummarizationPipelineOptions {
  std::string family = "Bart";
  std::string weights;  // model.safetensors
  std::string config;   // config.json
  std::string vocab;    // vocab.json, spiece.model or prophetnet.tokenizer
  std::optional<std::string> merges;  // merges.txt (BART); Pegasus is given its spiece.model again
  GenerationSettings generation;      // lengths, beams, penalties; token ids come from config.json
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
  std::string family = "XLM-RoBERTa";
  std::string weights;  // model.safetensors
  std::string config;   // config.json (id2label)
  std::string vocab;    // sentencepiece.bpe.model
  bool lower_case = false;
  std::optional<bool> strip_accents;     // the family's default when unset
  std::optional<bool> add_prefix_space;  // the family's default when unset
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
