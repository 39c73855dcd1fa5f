/*
 * Fills each ServiceClients slot with the client function of the matching service component, for
 * the bridge that command_handler builds. Every slot gets a plain function, so the bridge calls
 * straight into that component with the address and the request's fields.
 */
#include <utility>

#include "app/service_clients.hpp"
#include "nlp_tasks/language_detection_service/client.hpp"
#include "nlp_tasks/ner_service/client.hpp"
#include "nlp_tasks/summarization_service/client.hpp"
#include "nlp_tasks/translation_service/client.hpp"
#include "text_extract_service/client.hpp"
#include "transliterate/client.hpp"

namespace lexiconhaven {

ServiceClients network_clients() {
  ServiceClients c;
  c.transliterate = transliterate::transliterate;
  c.transliterate_reverse = transliterate::transliterate_reverse;
  c.list_transliterate_languages = transliterate::list_languages;
  // Text extraction uses text_extract_service's run, whose signature must fit
  // ClientFunction<TextExtractReply, std::string>.
  c.extract_text = text_extract_service::run;
  c.recognize_entities = nlp_tasks::ner_service::recognize_entities;
  c.list_entity_recognition_languages = nlp_tasks::ner_service::list_languages;
  c.translate = nlp_tasks::translation_service::translate;
  c.list_translation_languages = nlp_tasks::translation_service::list_languages;
  c.summarize = nlp_tasks::summarization_service::summarize;
  c.detect_language = nlp_tasks::language_detection_service::detect_language;
  c.detect_multiple_languages = nlp_tasks::language_detection_service::detect_multiple_languages;
  return c;
}

}  // namespace lexiconhaven
