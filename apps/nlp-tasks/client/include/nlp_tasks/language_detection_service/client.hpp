#pragma once
// Client functions of the language-detection service: each connects a new
// channel to `address`, makes one call and lets the channel go.
#include <string>
#include <string_view>

#include "rpc/pb/language_detection.hpp"
#include "rpc/status.hpp"

namespace nlp_tasks::language_detection_service {

rpc::CallResult<pb::language_detection::LanguageDetectReply> detect_language(std::string_view address,
                                                                             std::string text);

rpc::CallResult<pb::language_detection::LanguageManyDetectReply> detect_multiple_languages(std::string_view address,
                                                                                           std::string text);

}  // namespace nlp_tasks::language_detection_service
