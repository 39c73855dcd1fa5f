#pragma once
#include <memory>

#include "rpc/pb/language_detection.hpp"

namespace nlp_tasks::language_detection_service {

// The language of a text, and the language spans of a mixed text, on the
// process's one detector. Holds no state of its own.
class LanguageDetectionService final : public pb::language_detection::LanguageDetection {
 public:
  rpc::Reply<pb::language_detection::LanguageDetectReply> detect_language(
      rpc::Request<pb::language_detection::LanguageDetectRequest> request) const override;
  rpc::Reply<pb::language_detection::LanguageManyDetectReply> detect_languages(
      rpc::Request<pb::language_detection::LanguageDetectRequest> request) const override;
};

}  // namespace nlp_tasks::language_detection_service
