#pragma once
// Client function of the summarization service: connects a new channel to
// `address`, makes one call and lets the channel go.
#include <string>
#include <string_view>

#include "rpc/pb/summarization.hpp"
#include "rpc/status.hpp"

namespace nlp_tasks::summarization_service {

rpc::CallResult<pb::summarization::SummarizationReply> summarize(std::string_view address, std::string text,
                                                                 std::string model);

}  // namespace nlp_tasks::summarization_service
