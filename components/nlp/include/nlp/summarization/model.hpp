#pragma once
// The summarization model of one request: the family the request names, its
// files and the service's fixed generation settings.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "nlp/error.hpp"
#include "nlp/resource.hpp"
#include "runtime/result.hpp"
#include "transformers/pipelines.hpp"

namespace nlp::summarization {

// The model family of a request, by the inference library's name for it:
// "Bart", "T5", "LongT5", "Pegasus" or "ProphetNet".
struct SummarizationModelType {
  std::string family;
  friend bool operator==(const SummarizationModelType&, const SummarizationModelType&) = default;
};

// The library's summarization family of that exact (case-sensitive) name;
// Bart for every other name, the empty one included.
SummarizationModelType model_type_from_name(std::string_view name);

struct Resources {
  Resource vocab;
  Resource config;
  Resource model;
  std::optional<Resource> merges;  // BART's merges.txt; Pegasus's spiece.model again; none otherwise
};

// The family's files; hub and LongT5 repository are read now.
Resources resources(const SummarizationModelType& type);

// Minimum 56 and maximum 142 tokens, 3 beams with early stopping, no
// sampling, no-repeat 3-grams, one sequence; penalties and sampling
// parameters neutral.
transformers::GenerationSettings generation_settings();

class Model {
 public:
  static runtime::Result<Model, NlpError> new_(const SummarizationModelType& type, const std::filesystem::path& vocab,
                                               const std::filesystem::path& config,
                                               const std::filesystem::path& weights,
                                               const std::optional<std::filesystem::path>& merges);

  // The whole text as one input; the summary, or the library's error.
  runtime::Result<std::string, NlpError> summarize(std::string_view text) const;

 private:
  explicit Model(transformers::SummarizationPipeline p) : pipeline_(std::move(p)) {}
  transformers::SummarizationPipeline pipeline_;
};

}  // namespace nlp::summarization
