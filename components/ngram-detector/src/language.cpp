/*
 * Maps each Language value, used as an array index, to its display name, serialized name, ISO
 * 639-3 code and the letters only it uses, and parses names back into a Language. from_str
 * compares against the display name and ignores ASCII case. from_serialized needs the exact
 * upper-case form.
 */
#include "voxguess/language.hpp"

#include "voxguess/alphabet.hpp"

namespace voxguess {
namespace {

struct LanguageRow {
  std::string_view display;
  std::string_view serialized;
  IsoCode639_3::Value iso;
  std::u32string_view unique_letters;
};

// Rows are looked up by the Language value, so their order must follow the enumeration.
constexpr std::array<LanguageRow, Language::kCount> kLanguages{{
    {"English", "ENGLISH", IsoCode639_3::ENG, U""},
    {"French", "FRENCH", IsoCode639_3::FRA, U""},
    {"German", "GERMAN", IsoCode639_3::DEU, U"ß"},
    {"Greek", "GREEK", IsoCode639_3::ELL, U""},
    {"Italian", "ITALIAN", IsoCode639_3::ITA, U""},
    {"Russian", "RUSSIAN", IsoCode639_3::RUS, U""},
    {"Spanish", "SPANISH", IsoCode639_3::SPA, U"¿¡"},
    {"Ukrainian", "UKRAINIAN", IsoCode639_3::UKR, U"ҐґЄєЇї"},
}};

// Indexed by the IsoCode639_3 value, not by Language, so this order is independent of kLanguages.
constexpr std::array<std::string_view, 8> kIsoCodes{"deu", "ell", "eng", "fra", "ita", "rus", "spa", "ukr"};

// Changes only ASCII letters, and non-ASCII bytes pass through, so UTF-8 names still compare byte
// for byte.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::string_view IsoCode639_3::to_string() const { return kIsoCodes[v_]; }

LanguageSet Language::all() {
  LanguageSet s;
  for (std::size_t i = 0; i < kCount; ++i) s.insert(from_index(i));
  return s;
}

std::string_view Language::to_string() const { return kLanguages[v_].display; }
std::string_view Language::serialized_name() const { return kLanguages[v_].serialized; }

// Example: "English" becomes "english", the directory that load_json reads from.
std::string Language::directory_name() const {
  std::string s(kLanguages[v_].display);
  for (char& c : s) c = ascii_lower(c);
  return s;
}

runtime::Result<Language, ParseError> Language::from_str(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (equals_ignoring_ascii_case(text, kLanguages[i].display)) return from_index(i);
  return runtime::err(ParseError{"unknown language name \"" + std::string(text) + "\""});
}

runtime::Result<Language, ParseError> Language::from_serialized(std::string_view text) {
  for (std::size_t i = 0; i < kCount; ++i)
    if (text == kLanguages[i].serialized) return from_index(i);
  return runtime::err(ParseError{"unknown serialized language \"" + std::string(text) + "\""});
}

IsoCode639_3 Language::to_iso_639_3() const { return kLanguages[v_].iso; }

// Greek maps to Greek and Russian and Ukrainian to Cyrillic. Every other language falls to Latin.
std::vector<Alphabet> Language::alphabets() const {
  switch (v_) {
    case Greek: return {Alphabet::Greek};
    case Russian:
    case Ukrainian: return {Alphabet::Cyrillic};
    default: return {Alphabet::Latin};
  }
}

std::u32string_view Language::unique_letters() const { return kLanguages[v_].unique_letters; }

}  // namespace voxguess
