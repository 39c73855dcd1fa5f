#pragma once
// What the translation commands hand to the page. Not the messages of the
// translation package, only shaped like them; the translation languages use
// nlp_tasks::ner_service::Language.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/pb/translation.hpp"

namespace nlp_tasks::translation_service {

struct TranslationChunk {
  std::string source;
  std::string translation;
  bool operator==(const TranslationChunk&) const = default;
};

struct TranslationReply {
  std::vector<TranslationChunk> translations;
  std::uint64_t duration = 0;  // whole seconds
  std::uint64_t length = 0;    // bytes of the text

  static TranslationReply from(pb::translation::TranslationReply reply);
  bool operator==(const TranslationReply&) const = default;
};

void to_json(nlohmann::json& j, const TranslationChunk& value);
void to_json(nlohmann::json& j, const TranslationReply& value);

}  // namespace nlp_tasks::translation_service
