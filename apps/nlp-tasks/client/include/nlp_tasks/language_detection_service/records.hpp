#pragma once
// What the two detection commands hand to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/pb/language_detection.hpp"

namespace nlp_tasks::language_detection_service {

struct LanguageDetectReply {
  std::optional<std::string> language;  // absent when no language was found
  std::uint64_t duration = 0;
  std::uint64_t length = 0;
  bool operator==(const LanguageDetectReply&) const = default;
};

// One span of one language in a mixed text.
struct Language {
  std::string language;
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
  bool operator==(const Language&) const = default;
};

struct LanguageManyDetectReply {
  std::vector<Language> languages;
  std::uint64_t duration = 0;
  std::uint64_t length = 0;

  static LanguageManyDetectReply from(pb::language_detection::LanguageManyDetectReply reply);
  bool operator==(const LanguageManyDetectReply&) const = default;
};

// An absent language is written as null; a present one, even empty, as a string.
void to_json(nlohmann::json& j, const LanguageDetectReply& value);
void to_json(nlohmann::json& j, const Language& value);
void to_json(nlohmann::json& j, const LanguageManyDetectReply& value);

}  // namespace nlp_tasks::language_detection_service
