#pragma once
#include "host/cfg.hpp"
#include "rpc/pb/ner.hpp"

namespace nlp_tasks::ner_service {

// Named entities of English, German, Dutch and Spanish text, each language
// with its fine-tuned XLM-RoBERTa large model. Every request fetches the
// three model files through the download cache, builds its own model, and
// drops it when it ends.
class EntityRecognitionService final : public pb::ner::EntityRecognition {
 public:
  explicit EntityRecognitionService(host::cfg::World world) : world(std::move(world)) {}

  rpc::Reply<pb::ner::EntityRecognitionReply> recognize(
      rpc::Request<pb::ner::EntityRecognitionRequest> request) const override;
  rpc::Reply<pb::ner::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty> request) const override;

  host::cfg::World world;
};

}  // namespace nlp_tasks::ner_service
