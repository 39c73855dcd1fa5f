/*
 * Builds a summarization pipeline for the chosen family from downloaded files and the shared
 * generation settings. A merges file is passed only when the family's resources include one.
 * summarize sends one text and joins the pieces the pipeline returns into a single string.
 */
#include "nlp/summarization/model.hpp"

#include "nlp/device.hpp"

namespace nlp::summarization {

runtime::Result<Model, NlpError> Model::new_(const SummarizationModelType& type, const std::filesystem::path& vocab,
                                             const std::filesystem::path& config,
                                             const std::filesystem::path& weights,
                                             const std::optional<std::filesystem::path>& merges) {
  transformers::SummarizationPipelineOptions options;
  options.family = type.family;
  options.weights = weights.string();
  options.config = config.string();
  options.vocab = vocab.string();
  // Among the families in settings, only Bart and Pegasus supply merges; for Pegasus it is the
  // same spiece file as the vocabulary.
  if (merges) options.merges = merges->string();
  options.generation = generation_settings();
  options.device = choose_device();
  auto pipeline = transformers::SummarizationPipeline::build(options);
  if (!pipeline) return runtime::err(NlpError::engine(std::move(pipeline).error()));
  return Model(std::move(pipeline).value());
}

runtime::Result<std::string, NlpError> Model::summarize(std::string_view text) const {
  auto out = pipeline_.summarize({std::string(text)});
  // A pipeline failure becomes NlpError::engine with the engine's message, unlike translation,
  // which returns an empty string instead.
  if (!out) return runtime::err(NlpError::engine(std::move(out).error()));
  std::string joined;
  for (std::size_t i = 0; i < out->size(); ++i) {
    // A space goes before every piece but the first, so ["A.", "B."] becomes "A. B.", and an empty
    // output gives "".
    if (i) joined += ' ';
    joined += (*out)[i];
  }
  return joined;
}

}  // namespace nlp::summarization
