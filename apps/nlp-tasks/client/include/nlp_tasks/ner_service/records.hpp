#pragma once
// A language as the language lists hand it to the page: used for the
// entity-recognition languages and the translation languages alike.
#include <string>

#include <nlohmann/json.hpp>

namespace nlp_tasks::ner_service {

struct Language {
  std::string language;  // English name
  std::string code;      // ISO 639-3
  bool operator==(const Language&) const = default;
};

void to_json(nlohmann::json& j, const Language& value);

}  // namespace nlp_tasks::ner_service
