#pragma once
// Client functions of the language-detection service: each opens its own
// connection to `address` (such as rpc::kServiceAddress), makes one call and
// closes the connection.
#include <string>
#include <string_view>

#include "rpc/pb/language_detection.hpp"

namespace nlp_tasks::language_detection_service {

// "/language_detection.LanguageDetection/DetectLanguage"
rpc::CallResult<pb::language_detection::LanguageDetectReply> detect_language(std::string_view address,
                                                                             std::string text);

// "/language_detection.LanguageDetection/DetectLanguages"
rpc::CallResult<pb::language_detection::LanguageManyDetectReply> detect_multiple_languages(std::string_view address,
                                                                                           std::string text);

}  // namespace nlp_tasks::language_detection_service
