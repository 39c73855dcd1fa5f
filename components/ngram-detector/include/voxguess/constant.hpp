#pragma once
// Static rule tables and regular expressions, built once on first use.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unicode/regex.h>

#include "voxguess/language.hpp"
#include "voxguess/lazy.hpp"

namespace voxguess::constant {

// Telling letters (as UTF-32) → the languages that use them.
using CharsToLanguages = std::vector<std::pair<std::u32string, LanguageSet>>;
extern const Lazy<CharsToLanguages> CHARS_TO_LANGUAGES_MAPPING;

// Compiled patterns; make a matcher per use (patterns are shareable, matchers are not).
using Pattern = std::shared_ptr<const icu::RegexPattern>;
extern const Lazy<Pattern> LETTERS;
extern const Lazy<Pattern> TOKENS_WITHOUT_WHITESPACE;
extern const Lazy<Pattern> TOKENS_WITH_OPTIONAL_WHITESPACE;

// The pattern texts, as written.
extern const char* const kLettersPattern;
extern const char* const kTokensWithOptionalWhitespacePattern;

}  // namespace voxguess::constant
