#pragma once
// The client function of the text-extraction service.
#include <string>
#include <string_view>

#include "rpc/pb/text_extract.hpp"

namespace text_extract_service {

// One ExtractText call on a new connection to `address` ("[::1]:50051");
// the connection is closed when the call is over.
rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path);

}  // namespace text_extract_service
