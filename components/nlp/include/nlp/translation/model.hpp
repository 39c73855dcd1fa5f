#pragma once
// The NLLB-200 translation model of one request.
#include <filesystem>
#include <string>
#include <string_view>

#include "host/language.hpp"
#include "nlp/error.hpp"
#include "runtime/result.hpp"
#include "transformers/pipelines.hpp"

namespace nlp::translation {

class Model {
 public:
  // Builds the pipeline from the four local files, accepting the 195
  // FLORES-200 languages as source and target, on the device chosen now.
  static runtime::Result<Model, NlpError> new_(const std::filesystem::path& vocab, const std::filesystem::path& config,
                                               const std::filesystem::path& model,
                                               const std::filesystem::path& merges);

  // Translates one chunk. A text the model cannot translate (a language it
  // does not accept, a failure of the library) gives the empty text.
  std::string translate(std::string_view text, const host::language::Language& from,
                        const host::language::Language& to) const;

 private:
  explicit Model(transformers::TranslationPipeline p) : pipeline_(std::move(p)) {}
  transformers::TranslationPipeline pipeline_;
};

}  // namespace nlp::translation
