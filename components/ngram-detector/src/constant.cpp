/*
 * Defines the detector's shared constants, each built once on first use through Lazy: a table from
 * characteristic letters to the languages that use them, and compiled ICU regular expressions. A
 * failed language name or pattern ends the process.
 */
#include "voxguess/constant.hpp"

#include "voxguess/fatal.hpp"

namespace voxguess::constant {
namespace {

CharsToLanguages make_mapping() {
  // Languages by display name, through the same parser as any other text.
  const std::vector<std::pair<std::u32string, std::vector<std::string_view>>> rows{
      {U"Îî", {"French"}},
      {U"Ññ", {"Spanish"}},
      {U"Ûû", {"French"}},
      {U"\u0406\u0456", {"Ukrainian"}},
      {U"Ìì", {"Italian"}},
      {U"Ëë", {"French"}},
      {U"ÈèÙù", {"French", "Italian"}},
      {U"Êê", {"French"}},
  };
  CharsToLanguages mapping;
  // Row order is kept, and a row naming two languages credits both.
  for (const auto& [letters, names] : rows) {
    LanguageSet languages;
    for (std::string_view name : names) {
      auto parsed = Language::from_str(name);
      if (!parsed) fatal(parsed.error().message);
      languages.insert(*parsed);
    }
    mapping.emplace_back(letters, languages);
  }
  return mapping;
}

Pattern compile(const char* text) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::unique_ptr<icu::RegexPattern> p(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), 0, where, status));
  if (U_FAILURE(status) || !p) fatal(std::string("cannot compile the pattern ") + text);
  // Ownership of the compiled pattern passes from the unique_ptr to Pattern.
  return Pattern(p.release());
}

Pattern make_letters() { return compile(kLettersPattern); }
Pattern make_tokens_with_optional_whitespace() { return compile(kTokensWithOptionalWhitespacePattern); }

}  // namespace

// Alternatives are tried left to right, so a Han, Hangul, Hiragana or Katakana character matches
// alone before \p{L}+ can take it: "日本abc" gives "日", "本" and "abc".
const char* const kLettersPattern = "\\p{Han}|\\p{Hangul}|\\p{Hiragana}|\\p{Katakana}|\\p{L}+";
// Matches leading spaces, one token (apostrophes and hyphens allowed inside words), trailing
// digits and punctuation, then trailing spaces.
const char* const kTokensWithOptionalWhitespacePattern =
    "\\s*(?:\\p{Han}|\\p{Hangul}|\\p{Hiragana}|\\p{Katakana}|[\\p{L}'-]+)[\\p{N}\\p{P}]*\\s*";

constinit const Lazy<CharsToLanguages> CHARS_TO_LANGUAGES_MAPPING{&make_mapping};
constinit const Lazy<Pattern> LETTERS{&make_letters};
constinit const Lazy<Pattern> TOKENS_WITHOUT_WHITESPACE{&make_letters};
constinit const Lazy<Pattern> TOKENS_WITH_OPTIONAL_WHITESPACE{&make_tokens_with_optional_whitespace};

}  // namespace voxguess::constant
