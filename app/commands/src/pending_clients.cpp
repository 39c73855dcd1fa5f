#include "pending_clients.hpp"

#include <utility>

namespace lexiconhaven::pending {
namespace {

template <class Client, class Req, class Rep>
rpc::CallResult<Rep> call_once(std::string_view address,
                               rpc::CallResult<rpc::Response<Rep>> (Client::*operation)(rpc::Request<Req>),
                               Req request) {
  auto client = Client::connect(rpc::endpoint_for(address));
  if (!client.ok()) return runtime::err(std::move(client).error());
  auto reply = ((*client).*operation)(rpc::Request<Req>{std::move(request), {}});
  if (!reply.ok()) return runtime::err(std::move(reply).error());
  return std::move(reply).value().message;
}

}  // namespace

rpc::CallResult<pb::transliterate::TranslitReply> transliterate(std::string_view address,
                                                                std::vector<std::string> texts) {
  return call_once(address, &pb::transliterate::TranslitClient::transliterate,
                   pb::transliterate::TranslitRequest{std::move(texts)});
}

rpc::CallResult<pb::transliterate::TranslitReply> transliterate_reverse(std::string_view address,
                                                                        std::vector<std::string> texts,
                                                                        std::string from_language) {
  return call_once(address, &pb::transliterate::TranslitClient::transliterate_reverse,
                   pb::transliterate::TranslitReverseRequest{std::move(texts), std::move(from_language)});
}

rpc::CallResult<pb::transliterate::LanguagesReply> list_transliterate_languages(std::string_view address) {
  return call_once(address, &pb::transliterate::TranslitClient::list_languages, pb::google::protobuf::Empty{});
}

rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path) {
  return call_once(address, &pb::text_extract::TextExtractClient::extract_text,
                   pb::text_extract::TextExtractRequest{std::move(path)});
}

}  // namespace lexiconhaven::pending
