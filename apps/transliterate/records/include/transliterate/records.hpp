#pragma once
// What the transliteration commands hand to the page. These are not the
// messages of the transliterate package (pb::transliterate), only shaped
// like them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/pb/transliterate.hpp"

namespace transliterate {

// One language pack.
struct Language {
  std::string language;
  std::string code;
  bool operator==(const Language&) const = default;
};

// One text in the letters of one pack (or back in Latin letters).
struct Transliteration {
  std::string language;
  std::string code;
  std::string text;
  bool operator==(const Transliteration&) const = default;
};

// One row of a result: the text it is for and its transliterations. The
// commands write a row as an array, never as an object, so it has no JSON
// form of its own.
struct Translit {
  std::string original;
  std::vector<Transliteration> transliterations;

  static Translit from(pb::transliterate::TranslitRow row);
  bool operator==(const Translit&) const = default;
};

void to_json(nlohmann::json& j, const Language& value);
void to_json(nlohmann::json& j, const Transliteration& value);

}  // namespace transliterate
