/*
 * Implements the client functions of the four services over one helper, call_once. Each function
 * builds its service's request from its arguments and hands it, with the client's member function,
 * to call_once. It returns either the reply message or the error. call_once connects a new client
 * to the endpoint for the address, makes one call and drops the client on return. So no channel is
 * shared between calls, and every call pays for its own connection. Errors from connecting and
 * from the call are passed on in the same CallResult as they came.
 */
#include <string>
#include <utility>

#include "nlp_tasks/language_detection_service/client.hpp"
#include "nlp_tasks/ner_service/client.hpp"
#include "nlp_tasks/summarization_service/client.hpp"
#include "nlp_tasks/translation_service/client.hpp"
#include "rpc/client.hpp"

namespace nlp_tasks {
namespace {

// One whole call: a new channel, one request, the reply; the client and its
// channel are dropped on return, which closes the connection.
template <class Client, class Req, class Rep>
rpc::CallResult<Rep> call_once(std::string_view address,
                               rpc::CallResult<rpc::Response<Rep>> (Client::*operation)(rpc::Request<Req>),
                               Req request) {
  // A failure here is a connection error; the test without a host expects Kind::Connection from
  // exactly this path.
  auto client = Client::connect(rpc::endpoint_for(address));
  if (!client.ok()) return runtime::err(std::move(client).error());
  // The request goes in with its second member default-constructed; only the message carries the
  // caller's inputs.
  auto reply = ((*client).*operation)(rpc::Request<Req>{std::move(request), {}});
  if (!reply.ok()) return runtime::err(std::move(reply).error());
  // Only the reply's message is returned; the rest of the Response is dropped with the client.
  return std::move(reply).value().message;
}

}  // namespace

namespace translation_service {

// The request is built positionally, so the order text, from, to must match the member order of
// TranslationRequest, or the languages land in the wrong fields.
rpc::CallResult<pb::translation::TranslationReply> translate(std::string_view address, std::string text,
                                                             std::string from, std::string to) {
  return call_once(address, &pb::translation::TranslationClient::translate,
                   pb::translation::TranslationRequest{std::move(text), std::move(from), std::move(to)});
}

rpc::CallResult<pb::translation::LanguagesReply> list_languages(std::string_view address) {
  // Listing takes no input, so the request is an Empty message.
  return call_once(address, &pb::translation::TranslationClient::list_languages, pb::google::protobuf::Empty{});
}

}  // namespace translation_service

namespace summarization_service {

rpc::CallResult<pb::summarization::SummarizationReply> summarize(std::string_view address, std::string text,
                                                                 std::string model) {
  return call_once(address, &pb::summarization::SummarizationClient::summarize,
                   pb::summarization::SummarizationRequest{std::move(text), std::move(model)});
}

}  // namespace summarization_service

namespace ner_service {

rpc::CallResult<pb::ner::EntityRecognitionReply> recognize_entities(std::string_view address, std::string text,
                                                                    std::string language) {
  // The text and the language go in that order, the member order of EntityRecognitionRequest.
  return call_once(address, &pb::ner::EntityRecognitionClient::recognize,
                   pb::ner::EntityRecognitionRequest{std::move(text), std::move(language)});
}

rpc::CallResult<pb::ner::LanguagesReply> list_languages(std::string_view address) {
  return call_once(address, &pb::ner::EntityRecognitionClient::list_languages, pb::google::protobuf::Empty{});
}

}  // namespace ner_service

namespace language_detection_service {

rpc::CallResult<pb::language_detection::LanguageDetectReply> detect_language(std::string_view address,
                                                                             std::string text) {
  return call_once(address, &pb::language_detection::LanguageDetectionClient::detect_language,
                   pb::language_detection::LanguageDetectRequest{std::move(text)});
}

rpc::CallResult<pb::language_detection::LanguageManyDetectReply> detect_multiple_languages(std::string_view address,
                                                                                           std::string text) {
  // Both detection calls send the same request type; they differ only in the operation called and
  // the reply type.
  return call_once(address, &pb::language_detection::LanguageDetectionClient::detect_languages,
                   pb::language_detection::LanguageDetectRequest{std::move(text)});
}

}  // namespace language_detection_service

}  // namespace nlp_tasks
