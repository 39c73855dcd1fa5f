/*
 * Builds an NLLB translation pipeline from four downloaded files, accepting every value of
 * accepted_languages on both sides. translate maps the two ISO codes through from_language,
 * translates one text and joins the returned pieces with newlines.
 */
#include "nlp/translation/model.hpp"

#include "nlp/device.hpp"
#include "nlp/translation/languages.hpp"
#include "nlp/translation/resources.hpp"

namespace nlp::translation {

runtime::Result<Model, NlpError> Model::new_(const std::filesystem::path& vocab, const std::filesystem::path& config,
                                             const std::filesystem::path& model,
                                             const std::filesystem::path& merges) {
  transformers::TranslationPipelineOptions options;
  options.family = "NLLB";
  options.weights = model.string();
  options.config = config.string();
  options.vocab = vocab.string();
  options.merges = merges.string();
  // The same list goes to both sides, so any accepted FLORES value can be either the source or the
  // target.
  options.source_languages = accepted_languages();
  options.target_languages = accepted_languages();
  options.generation = generation_settings();
  options.device = choose_device();
  auto pipeline = transformers::TranslationPipeline::build(options);
  if (!pipeline) return runtime::err(NlpError::engine(std::move(pipeline).error()));
  return Model(std::move(pipeline).value());
}

std::string Model::translate(std::string_view text, const host::language::Language& from,
                             const host::language::Language& to) const {
  // Codes that from_language does not know become eng_Latn rather than failing. npi and yid give
  // language names rather than FLORES values.
  const ModelLanguage source = from_language(from.code);
  const ModelLanguage target = from_language(to.code);
  auto out = pipeline_.translate({std::string(text)}, std::string(source.value), std::string(target.value));
  // A chunk that cannot be translated stays empty; the others go on.
  if (!out) return {};
  std::string joined;
  for (std::size_t i = 0; i < out->size(); ++i) {
    // A newline goes before every piece but the first, so ["a", "b"] becomes "a\nb". Summarization
    // joins its pieces with spaces instead.
    if (i) joined += '\n';
    joined += (*out)[i];
  }
  return joined;
}

}  // namespace nlp::translation
