#pragma once
#include "host/cfg.hpp"
#include "rpc/pb/translation.hpp"

namespace nlp_tasks::translation_service {

// Translation between the 194 table languages with NLLB-200 1.3B. Every
// request fetches the four model files through the download cache, builds
// its own model, and drops it when it ends.
class TranslationService final : public pb::translation::Translation {
 public:
  explicit TranslationService(host::cfg::World world) : world(std::move(world)) {}

  rpc::Reply<pb::translation::TranslationReply> translate(
      rpc::Request<pb::translation::TranslationRequest> request) const override;
  rpc::Reply<pb::translation::LanguagesReply> list_languages(
      rpc::Request<pb::google::protobuf::Empty> request) const override;

  host::cfg::World world;
};

}  // namespace nlp_tasks::translation_service
