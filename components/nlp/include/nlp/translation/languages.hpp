#pragma once
// The 194 languages of the translation service and the language values the
// NLLB-200 model receives.
#include <string_view>
#include <vector>

#include "nlp/language_table.hpp"

namespace nlp::translation {

namespace detail {
const host::language::LanguageSupport& target_languages();
}

// English, German, Russian, Chinese, French, Arabic, Hebrew, Spanish,
// Italian, Dutch, then the other 184 in the order of their codes.
inline constexpr LazyLanguageSupport TARGET_LANGUAGES{&detail::target_languages};

// What the model is told a language is: a FLORES-200 code ("deu_Latn"), or
// one of the two languages the inference library names without such a code
// (Nepali, Yiddish), which the model refuses.
struct ModelLanguage {
  std::string_view value;  // the FLORES-200 code, or the library's name of the language
  bool has_flores_code = true;
  friend bool operator==(const ModelLanguage&, const ModelLanguage&) = default;
};

// The model language of a table code (exact, case-sensitive); English for
// anything else. Never fails.
ModelLanguage from_language(std::string_view code);

// The 195 FLORES-200 codes the model accepts, as source and as target: those
// the table reaches, then ajp_Arab, als_Latn and zsm_Latn.
const std::vector<std::string>& accepted_languages();

}  // namespace nlp::translation
