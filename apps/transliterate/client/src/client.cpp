/*
 * Each function makes one call to the transliteration service. It connects to the endpoint derived
 * from `address` and sends the request. On success it gives back only the reply message. A failure
 * at connect or during the call is passed on unchanged as the error, so callers see which step
 * failed.
 */
#include "transliterate/client.hpp"

#include <utility>

namespace transliterate {

using pb::transliterate::TranslitClient;

rpc::CallResult<pb::transliterate::TranslitReply> transliterate(std::string_view address,
                                                                std::vector<std::string> texts) {
  auto client = TranslitClient::connect(rpc::endpoint_for(address));
  // Connect errors come back as they are; the endpoint test expects their kind to be Connection
  // when nothing listens at the address.
  if (!client) return runtime::err(std::move(client).error());
  auto answer = client->transliterate({pb::transliterate::TranslitRequest{std::move(texts)}, {}});
  if (!answer) return runtime::err(std::move(answer).error());
  // Only the message is returned; the response's second member is dropped here.
  return std::move(answer->message);
}

rpc::CallResult<pb::transliterate::TranslitReply> transliterate_reverse(std::string_view address,
                                                                        std::vector<std::string> texts,
                                                                        std::string from_language) {
  auto client = TranslitClient::connect(rpc::endpoint_for(address));
  if (!client) return runtime::err(std::move(client).error());
  // from_language goes over unchanged; the service matches it against pack names byte for byte.
  auto answer = client->transliterate_reverse(
      {pb::transliterate::TranslitReverseRequest{std::move(texts), std::move(from_language)}, {}});
  if (!answer) return runtime::err(std::move(answer).error());
  return std::move(answer->message);
}

rpc::CallResult<pb::transliterate::LanguagesReply> list_languages(std::string_view address) {
  auto client = TranslitClient::connect(rpc::endpoint_for(address));
  if (!client) return runtime::err(std::move(client).error());
  // This call carries no input: the request message is the protobuf Empty.
  auto answer = client->list_languages({pb::google::protobuf::Empty{}, {}});
  if (!answer) return runtime::err(std::move(answer).error());
  return std::move(answer->message);
}

}  // namespace transliterate
