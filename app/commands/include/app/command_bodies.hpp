#pragma once
// The eleven command bodies: each makes one service call with the values the
// bridge read from the arguments and ends with its record, or with the
// failure text the page's call is rejected with.
#include <string>
#include <vector>

#include "app/service_clients.hpp"
#include "nlp/ner/entity.hpp"
#include "nlp_tasks/language_detection_service/records.hpp"
#include "nlp_tasks/ner_service/records.hpp"
#include "nlp_tasks/summarization_service/records.hpp"
#include "nlp_tasks/translation_service/records.hpp"
#include "runtime/result.hpp"
#include "text_extract_service/records.hpp"
#include "transliterate/records.hpp"

namespace lexiconhaven {

// Where the bodies send their calls, and how.
struct Services {
  std::string address;  // rpc::kServiceAddress in the program
  ServiceClients clients;
};

template <class T>
using BodyResult = runtime::Result<T, std::string>;

// One inner list per row, each headed by the row's "Original" entry.
using TransliterationRows = std::vector<std::vector<transliterate::Transliteration>>;
TransliterationRows shape_rows(std::vector<transliterate::Translit> rows);

BodyResult<TransliterationRows> transliterate_service(const Services& s, std::vector<std::string> texts);
BodyResult<TransliterationRows> transliterate_reverse_service(const Services& s, std::vector<std::string> texts,
                                                              std::string from_language);
BodyResult<std::vector<transliterate::Language>> list_transliterate_languages(const Services& s);
BodyResult<text_extract_service::TextDocument> text_extract_service(const Services& s, std::string path);
BodyResult<std::vector<nlp::ner::Entity>> entity_recognition_service(const Services& s, std::string text,
                                                                     std::string language);
BodyResult<std::vector<nlp_tasks::ner_service::Language>> list_entity_recognition_languages(const Services& s);
BodyResult<nlp_tasks::translation_service::TranslationReply> translation_service(const Services& s, std::string text,
                                                                                 std::string from, std::string to);
BodyResult<std::vector<nlp_tasks::ner_service::Language>> list_translation_languages(const Services& s);
BodyResult<nlp_tasks::summarization_service::SummarizationReply> summarization_service(const Services& s,
                                                                                       std::string text,
                                                                                       std::string model);
BodyResult<nlp_tasks::language_detection_service::LanguageDetectReply> detect_language_service(const Services& s,
                                                                                               std::string text);
BodyResult<nlp_tasks::language_detection_service::LanguageManyDetectReply> detect_languages_service(
    const Services& s, std::string text);

}  // namespace lexiconhaven
