/*
 * Converts service replies into the records handed to the page and writes those records as JSON.
 * The two from functions take the reply by value and move its strings into the record, keeping
 * list order and count. nlohmann::json finds the to_json functions by argument-dependent lookup,
 * so a record's vector field is written through its element's to_json.
 */
#include <utility>

#include "nlp_tasks/language_detection_service/records.hpp"
#include "nlp_tasks/ner_service/records.hpp"
#include "nlp_tasks/summarization_service/records.hpp"
#include "nlp_tasks/translation_service/records.hpp"

namespace nlp_tasks::translation_service {

// The reply is taken by value, so its strings can be moved out; reserve avoids regrowth because
// exactly one chunk is written per input chunk.
TranslationReply TranslationReply::from(pb::translation::TranslationReply reply) {
  TranslationReply out;
  out.translations.reserve(reply.translations.size());
  for (auto& chunk : reply.translations) {
    out.translations.push_back(TranslationChunk{std::move(chunk.source), std::move(chunk.translation)});
  }
  out.duration = reply.duration;
  out.length = reply.length;
  return out;
}

void to_json(nlohmann::json& j, const TranslationChunk& value) {
  j = nlohmann::json{{"source", value.source}, {"translation", value.translation}};
}

void to_json(nlohmann::json& j, const TranslationReply& value) {
  // nlohmann::json keeps object keys sorted, so the dump reads duration, length, translations
  // whatever the order written here.
  j = nlohmann::json{{"translations", value.translations}, {"duration", value.duration}, {"length", value.length}};
}

}  // namespace nlp_tasks::translation_service

namespace nlp_tasks::summarization_service {

void to_json(nlohmann::json& j, const SummarizationReply& value) {
  j = nlohmann::json{{"summary", value.summary}, {"duration", value.duration}, {"length", value.length}};
}

}  // namespace nlp_tasks::summarization_service

namespace nlp_tasks::ner_service {

void to_json(nlohmann::json& j, const Language& value) {
  j = nlohmann::json{{"language", value.language}, {"code", value.code}};
}

}  // namespace nlp_tasks::ner_service

namespace nlp_tasks::language_detection_service {

LanguageManyDetectReply LanguageManyDetectReply::from(pb::language_detection::LanguageManyDetectReply reply) {
  LanguageManyDetectReply out;
  out.languages.reserve(reply.languages.size());
  for (auto& span : reply.languages) {
    // The span ends are widened to 64 bits; the tests show 4294967295 surviving unchanged.
    out.languages.push_back(Language{std::move(span.language), static_cast<std::uint64_t>(span.start),
                                     static_cast<std::uint64_t>(span.end)});
  }
  out.duration = reply.duration;
  out.length = reply.length;
  return out;
}

// An absent language becomes JSON null. A present one, even "", becomes a string, so the page can
// tell "none found" from an empty answer.
void to_json(nlohmann::json& j, const LanguageDetectReply& value) {
  nlohmann::json language = nullptr;
  if (value.language) language = *value.language;
  j = nlohmann::json{{"language", std::move(language)}, {"duration", value.duration}, {"length", value.length}};
}

// This Language is a span, distinct from ner_service::Language in its own namespace, and is
// written with start_index and end_index.
void to_json(nlohmann::json& j, const Language& value) {
  j = nlohmann::json{{"language", value.language}, {"start_index", value.start_index}, {"end_index", value.end_index}};
}

void to_json(nlohmann::json& j, const LanguageManyDetectReply& value) {
  j = nlohmann::json{{"languages", value.languages}, {"duration", value.duration}, {"length", value.length}};
}

}  // namespace nlp_tasks::language_detection_service
