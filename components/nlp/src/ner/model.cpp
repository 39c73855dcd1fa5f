/*
 * Builds an XLM-RoBERTa token classification pipeline from a vocabulary, a config and a weights
 * file. recognize then runs that pipeline on one text and flattens its predictions into Entity
 * values, each carrying a label, a word and a score.
 */
#include "nlp/ner/model.hpp"

namespace nlp::ner {

runtime::Result<Model, NlpError> Model::new_(const std::filesystem::path& vocabulary,
                                             const std::filesystem::path& configuration,
                                             const std::filesystem::path& weights) {
  transformers::TokenClassificationPipelineOptions options;
  options.family = "XLM-RoBERTa";
  options.weights = weights.string();
  options.config = configuration.string();
  options.vocab = vocabulary.string();
  // With lower_case false, the text keeps its case on the way into the tokenizer.
  options.lower_case = false;
  options.batch_size = 64;
  options.device = transformers::Device::Mps;
  auto pipeline = transformers::TokenClassificationPipeline::build(options);
  if (!pipeline) return runtime::err(NlpError::engine(std::move(pipeline).error()));
  return Model(std::move(pipeline).value());
}

std::vector<Entity> Model::recognize(std::string_view text) const {
  std::vector<Entity> out;
  auto predicted = pipeline_.predict({std::string(text)});
  // A failed prediction gives an empty list, the same result as a text with no entities, so
  // callers cannot tell the two apart.
  if (!predicted) return out;
  // Only one text goes in, but every list the pipeline returns is appended in order, giving one
  // flat result.
  for (const auto& list : *predicted) {
    for (const auto& e : list) out.push_back(Entity{e.label, e.word, e.score});
  }
  return out;
}

}  // namespace nlp::ner
