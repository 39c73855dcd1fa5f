#pragma once
// Client functions of the translation service: each connects a new channel to
// `address` ("[::1]:50051"), makes one call and lets the channel go.
#include <string>
#include <string_view>

#include "rpc/pb/translation.hpp"
#include "rpc/status.hpp"

namespace nlp_tasks::translation_service {

rpc::CallResult<pb::translation::TranslationReply> translate(std::string_view address, std::string text,
                                                             std::string from, std::string to);

rpc::CallResult<pb::translation::LanguagesReply> list_languages(std::string_view address);

}  // namespace nlp_tasks::translation_service
