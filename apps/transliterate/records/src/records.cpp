/*
 * Turns transliterate-package rows into page records and writes the two record types as JSON
 * objects; Translit itself has no JSON form.
 */
#include "transliterate/records.hpp"

#include <utility>

namespace transliterate {

// Takes the row by value and moves its strings out, keeping the entries' count and order,
// duplicates included; an empty row gives an empty list.
Translit Translit::from(pb::transliterate::TranslitRow row) {
  Translit out;
  out.original = std::move(row.original);
  out.transliterations.reserve(row.transliterations.size());
  for (auto& t : row.transliterations) {
    out.transliterations.push_back(Transliteration{std::move(t.language), std::move(t.code), std::move(t.text)});
  }
  return out;
}

// nlohmann::json keeps object keys sorted by default, so the dump puts code before language, and
// language before text.
void to_json(nlohmann::json& j, const Language& value) {
  j = nlohmann::json{{"language", value.language}, {"code", value.code}};
}

void to_json(nlohmann::json& j, const Transliteration& value) {
  j = nlohmann::json{{"language", value.language}, {"code", value.code}, {"text", value.text}};
}

}  // namespace transliterate
