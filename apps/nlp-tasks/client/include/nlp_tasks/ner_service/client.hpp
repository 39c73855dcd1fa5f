#pragma once
// Client functions of the entity-recognition service: each connects a new
// channel to `address`, makes one call and lets the channel go.
#include <string>
#include <string_view>

#include "rpc/pb/ner.hpp"
#include "rpc/status.hpp"

namespace nlp_tasks::ner_service {

rpc::CallResult<pb::ner::EntityRecognitionReply> recognize_entities(std::string_view address, std::string text,
                                                                    std::string language);

rpc::CallResult<pb::ner::LanguagesReply> list_languages(std::string_view address);

}  // namespace nlp_tasks::ner_service
