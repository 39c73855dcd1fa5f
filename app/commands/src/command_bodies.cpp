/*
 * Turns each command's already-read arguments into one service call through the client functions
 * held in Services, then converts the reply message into the record the bridge serializes. Every
 * body runs its call through finish. finish turns a failed call into the error's text and
 * otherwise hands the reply to a conversion. The two transliteration bodies share rows_of, which
 * converts each row and then lets shape_rows put an "Original" entry first. The three language
 * lists share languages_of. No state is kept between calls: each body takes Services by const
 * reference and moves its arguments into the client.
 */
#include "app/command_bodies.hpp"

#include <utility>

namespace lexiconhaven {
namespace {

// Calls one client function and hands its reply to `convert`; a failed call
// ends the body with the error's text.
template <class Reply, class Convert>
auto finish(rpc::CallResult<Reply> reply, Convert convert) -> BodyResult<decltype(convert(std::declval<Reply>()))> {
  // The error becomes its to_string text here, so the bridge can reject with it unchanged. The
  // conversion never runs on a failed call.
  if (!reply.ok()) return runtime::err(reply.error().to_string());
  // The body's result type is deduced from what convert returns, so each body's record type
  // follows from its lambda; passing rows_of, for example, gives TransliterationRows.
  return convert(std::move(reply).value());
}

// Converts each reply row with Translit::from, keeping the reply's order, then shapes the rows. An
// empty reply yields an empty outer list, which the page receives as [].
TransliterationRows rows_of(pb::transliterate::TranslitReply reply) {
  std::vector<transliterate::Translit> rows;
  rows.reserve(reply.data.size());
  for (auto& row : reply.data) rows.push_back(transliterate::Translit::from(std::move(row)));
  return shape_rows(std::move(rows));
}

// Builds each Record from the message's language and code in that order, keeping the service's
// order. Record must be aggregate-initializable from (language, code).
template <class Record, class Message>
std::vector<Record> languages_of(std::vector<Message> data) {
  std::vector<Record> out;
  out.reserve(data.size());
  for (auto& l : data) out.push_back(Record{std::move(l.language), std::move(l.code)});
  return out;
}

}  // namespace

// Each output row keeps its input position and starts with an entry whose language is "Original",
// code "original" and text the row's original, followed by the row's transliterations unchanged.
// For original "a" with two transliterations the inner list has three entries. A row with no
// transliterations still gets its single Original entry.
TransliterationRows shape_rows(std::vector<transliterate::Translit> rows) {
  TransliterationRows out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<transliterate::Transliteration> entries;
    // One slot more than the transliterations, for the Original entry placed first.
    entries.reserve(row.transliterations.size() + 1);
    entries.push_back(transliterate::Transliteration{"Original", "original", std::move(row.original)});
    for (auto& t : row.transliterations) entries.push_back(std::move(t));
    out.push_back(std::move(entries));
  }
  return out;
}

BodyResult<TransliterationRows> transliterate_service(const Services& s, std::vector<std::string> texts) {
  // rows_of is passed as a plain function; finish accepts any callable and deduces
  // TransliterationRows from it.
  return finish(s.clients.transliterate(s.address, std::move(texts)), rows_of);
}

BodyResult<TransliterationRows> transliterate_reverse_service(const Services& s, std::vector<std::string> texts,
                                                              std::string from_language) {
  // from_language is passed through without being checked here. Rows that come back without
  // transliterations still become Original-only rows through shape_rows.
  return finish(s.clients.transliterate_reverse(s.address, std::move(texts), std::move(from_language)), rows_of);
}

BodyResult<std::vector<transliterate::Language>> list_transliterate_languages(const Services& s) {
  return finish(s.clients.list_transliterate_languages(s.address), [](pb::transliterate::LanguagesReply reply) {
    return languages_of<transliterate::Language>(std::move(reply.data));
  });
}

BodyResult<text_extract_service::TextDocument> text_extract_service(const Services& s, std::string path) {
  return finish(s.clients.extract_text(s.address, std::move(path)), [](pb::text_extract::TextExtractReply reply) {
    return text_extract_service::TextDocument::from(std::move(reply));
  });
}

BodyResult<std::vector<nlp::ner::Entity>> entity_recognition_service(const Services& s, std::string text,
                                                                     std::string language) {
  return finish(s.clients.recognize_entities(s.address, std::move(text), std::move(language)),
                [](pb::ner::EntityRecognitionReply reply) {
                  std::vector<nlp::ner::Entity> out;
                  out.reserve(reply.entities.size());
                  for (auto& e : reply.entities) {
                    // tag, entity and score are copied into Entity in that order. The score goes
                    // through as is, so a NaN score reaches the JSON conversion, which nlohmann's
                    // dump writes as null.
                    out.push_back(nlp::ner::Entity{std::move(e.tag), std::move(e.entity), e.score});
                  }
                  return out;
                });
}

BodyResult<std::vector<nlp_tasks::ner_service::Language>> list_entity_recognition_languages(const Services& s) {
  return finish(s.clients.list_entity_recognition_languages(s.address), [](pb::ner::LanguagesReply reply) {
    return languages_of<nlp_tasks::ner_service::Language>(std::move(reply.data));
  });
}

BodyResult<nlp_tasks::translation_service::TranslationReply> translation_service(const Services& s, std::string text,
                                                                                 std::string from, std::string to) {
  return finish(s.clients.translate(s.address, std::move(text), std::move(from), std::move(to)),
                [](pb::translation::TranslationReply reply) {
                  return nlp_tasks::translation_service::TranslationReply::from(std::move(reply));
                });
}

BodyResult<std::vector<nlp_tasks::ner_service::Language>> list_translation_languages(const Services& s) {
  return finish(s.clients.list_translation_languages(s.address), [](pb::translation::LanguagesReply reply) {
    // Translation languages use the NER service's Language record, the same record the
    // entity-recognition list returns.
    return languages_of<nlp_tasks::ner_service::Language>(std::move(reply.data));
  });
}

BodyResult<nlp_tasks::summarization_service::SummarizationReply> summarization_service(const Services& s,
                                                                                       std::string text,
                                                                                       std::string model) {
  return finish(s.clients.summarize(s.address, std::move(text), std::move(model)),
                [](pb::summarization::SummarizationReply reply) {
                  // The summary is moved; duration and length are copied field by field.
                  return nlp_tasks::summarization_service::SummarizationReply{std::move(reply.summary),
                                                                              reply.duration, reply.length};
                });
}

BodyResult<nlp_tasks::language_detection_service::LanguageDetectReply> detect_language_service(const Services& s,
                                                                                               std::string text) {
  return finish(s.clients.detect_language(s.address, std::move(text)),
                [](pb::language_detection::LanguageDetectReply reply) {
                  // The optional language is moved as is, so an absent language stays absent and
                  // reaches the page as null.
                  return nlp_tasks::language_detection_service::LanguageDetectReply{std::move(reply.language),
                                                                                    reply.duration, reply.length};
                });
}

BodyResult<nlp_tasks::language_detection_service::LanguageManyDetectReply> detect_languages_service(
    const Services& s, std::string text) {
  return finish(s.clients.detect_multiple_languages(s.address, std::move(text)),
                [](pb::language_detection::LanguageManyDetectReply reply) {
                  // The whole conversion, including the per-language index ranges, is left to
                  // LanguageManyDetectReply::from.
                  return nlp_tasks::language_detection_service::LanguageManyDetectReply::from(std::move(reply));
                });
}

}  // namespace lexiconhaven
