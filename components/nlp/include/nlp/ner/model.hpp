#pragma once
// Entity recognition: the four languages, their model files, the model of
// one request and the debug notation of its entity list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/language.hpp"
#include "nlp/error.hpp"
#include "nlp/language_table.hpp"
#include "nlp/ner/entity.hpp"
#include "nlp/resource.hpp"
#include "runtime/result.hpp"
#include "transformers/pipelines.hpp"

namespace nlp::ner {

namespace detail {
const host::language::LanguageSupport& target_languages();
}

// English, German, Dutch, Spanish.
inline constexpr LazyLanguageSupport TARGET_LANGUAGES{&detail::target_languages};

class Model {
 public:
  // The weights, configuration and SentencePiece vocabulary of the
  // language's fine-tuned XLM-RoBERTa large model; none for a code other than
  // eng, deu, nld and spa. The hub address is read now.
  static std::optional<Resource> model_resource(const host::language::Language& language);
  static std::optional<Resource> config_resource(const host::language::Language& language);
  static std::optional<Resource> vocabulary_resource(const host::language::Language& language);

  // Always on the Apple GPU's stand-in (the first CUDA device when libtorch
  // has one, else the CPU).
  static runtime::Result<Model, NlpError> new_(const std::filesystem::path& vocabulary,
                                               const std::filesystem::path& configuration,
                                               const std::filesystem::path& weights);

  // The entities of the whole text in text order; nothing when the library fails.
  std::vector<Entity> recognize(std::string_view text) const;

 private:
  explicit Model(transformers::TokenClassificationPipeline p) : pipeline_(std::move(p)) {}
  transformers::TokenClassificationPipeline pipeline_;
};

// [Entity { tag: "PER", entity: "Ada", score: 0.5 }, ...]: texts quoted with
// escapes, scores in their shortest round-trip form.
std::string debug_list(const std::vector<Entity>& entities);

// The shortest decimal that reads back to `value`, with at least one digit
// after the point ("1.0"), in exponent form ("1.5e-5") when its magnitude is
// below 0.0001.
std::string debug_score(double value);

}  // namespace nlp::ner
