/*
 * Connects to the address, makes one ExtractText call with the path and no metadata, and hands
 * back a connection or call failure as the error unchanged.
 */
#include "text_extract_service/client.hpp"

namespace text_extract_service {

rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path) {
  auto client = pb::text_extract::TextExtractClient::connect(rpc::endpoint_for(address));
  if (!client.ok()) return runtime::err(std::move(client).error());
  auto reply = client->extract_text({pb::text_extract::TextExtractRequest{std::move(path)}, {}});
  if (!reply.ok()) return runtime::err(std::move(reply).error());
  return std::move(std::move(reply).value().message);
}

}  // namespace text_extract_service
