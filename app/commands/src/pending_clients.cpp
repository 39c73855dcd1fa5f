/*
 * Makes one text-extraction call: it connects to the endpoint for the address, sends a single
 * request and returns the reply message or the first error met.
 */
#include "pending_clients.hpp"

#include <utility>

namespace lexiconhaven::pending {
namespace {

template <class Client, class Req, class Rep>
rpc::CallResult<Rep> call_once(std::string_view address,
                               rpc::CallResult<rpc::Response<Rep>> (Client::*operation)(rpc::Request<Req>),
                               Req request) {
  // A new client for each call. A failed connect is returned before any request is sent.
  auto client = Client::connect(rpc::endpoint_for(address));
  if (!client.ok()) return runtime::err(std::move(client).error());
  // The request is wrapped with its second field left default-initialized.
  auto reply = ((*client).*operation)(rpc::Request<Req>{std::move(request), {}});
  if (!reply.ok()) return runtime::err(std::move(reply).error());
  return std::move(reply).value().message;
}

}  // namespace

rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path) {
  return call_once(address, &pb::text_extract::TextExtractClient::extract_text,
                   pb::text_extract::TextExtractRequest{std::move(path)});
}

}  // namespace lexiconhaven::pending
