#pragma once
#include "host/cfg.hpp"
#include "rpc/pb/summarization.hpp"

namespace nlp_tasks::summarization_service {

// Summaries with BART (the default), T5, LongT5, Pegasus or ProphetNet.
// Every request fetches its model's files through the download cache,
// builds its own model, and drops it when it ends.
class SummarizationService final : public pb::summarization::Summarization {
 public:
  explicit SummarizationService(host::cfg::World world) : world(std::move(world)) {}

  rpc::Reply<pb::summarization::SummarizationReply> summarize(
      rpc::Request<pb::summarization::SummarizationRequest> request) const override;

  host::cfg::World world;
};

}  // namespace nlp_tasks::summarization_service
