#pragma once
// Stand-in for the text-extraction client function until its component
// provides it.
#include <string>
#include <string_view>
#include <vector>

#include "rpc/pb/text_extract.hpp"

namespace lexiconhaven::pending {

rpc::CallResult<pb::text_extract::TextExtractReply> run(std::string_view address, std::string path);

}  // namespace lexiconhaven::pending
