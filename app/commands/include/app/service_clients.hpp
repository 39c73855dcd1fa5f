#pragma once
// The service calls the command bodies make, one per RPC. Each takes the
// service address first, then the values of the request's fields, and yields
// the reply message or the call's error. The program uses the client functions
// of the service components (network_clients); tests stand in their own.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"
#include "rpc/status.hpp"

namespace lexiconhaven {

template <class Reply, class... Fields>
using ClientFunction = std::function<rpc::CallResult<Reply>(std::string_view address, Fields...)>;

struct ServiceClients {
  ClientFunction<pb::transliterate::TranslitReply, std::vector<std::string>> transliterate;
  ClientFunction<pb::transliterate::TranslitReply, std::vector<std::string>, std::string> transliterate_reverse;
  ClientFunction<pb::transliterate::LanguagesReply> list_transliterate_languages;
  ClientFunction<pb::text_extract::TextExtractReply, std::string> extract_text;
  ClientFunction<pb::ner::EntityRecognitionReply, std::string, std::string> recognize_entities;
  ClientFunction<pb::ner::LanguagesReply> list_entity_recognition_languages;
  ClientFunction<pb::translation::TranslationReply, std::string, std::string, std::string> translate;
  ClientFunction<pb::translation::LanguagesReply> list_translation_languages;
  ClientFunction<pb::summarization::SummarizationReply, std::string, std::string> summarize;
  ClientFunction<pb::language_detection::LanguageDetectReply, std::string> detect_language;
  ClientFunction<pb::language_detection::LanguageManyDetectReply, std::string> detect_multiple_languages;
};

// The client functions of the six service components: a new connection per call.
ServiceClients network_clients();

}  // namespace lexiconhaven
