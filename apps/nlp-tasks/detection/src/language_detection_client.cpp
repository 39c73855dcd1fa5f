/*
 * Each function connects to the service at the given address, sends the text as one request with
 * its second part left empty, and passes back a failed connect or a failed call as the error; on
 * success it returns only the reply message. Nothing is kept between calls.
 */
#include "nlp_tasks/language_detection_client.hpp"

#include <utility>

namespace nlp_tasks::language_detection_service {

namespace ld = pb::language_detection;

rpc::CallResult<ld::LanguageDetectReply> detect_language(std::string_view address, std::string text) {
  auto client = ld::LanguageDetectionClient::connect(rpc::endpoint_for(address));
  if (!client) return runtime::err(std::move(client).error());
  auto answer = client->detect_language({ld::LanguageDetectRequest{std::move(text)}, {}});
  if (!answer) return runtime::err(std::move(answer).error());
  // The message is moved out of the answer, which is not used again.
  return std::move(answer->message);
}

rpc::CallResult<ld::LanguageManyDetectReply> detect_multiple_languages(std::string_view address, std::string text) {
  auto client = ld::LanguageDetectionClient::connect(rpc::endpoint_for(address));
  if (!client) return runtime::err(std::move(client).error());
  auto answer = client->detect_languages({ld::LanguageDetectRequest{std::move(text)}, {}});
  if (!answer) return runtime::err(std::move(answer).error());
  return std::move(answer->message);
}

}  // namespace nlp_tasks::language_detection_service
