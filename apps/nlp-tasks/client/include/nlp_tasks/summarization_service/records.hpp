#pragma once
// What the summarization command hands to the page.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nlp_tasks::summarization_service {

struct SummarizationReply {
  std::string summary;
  std::uint64_t duration = 0;  // whole seconds
  std::uint64_t length = 0;    // bytes of the text
  bool operator==(const SummarizationReply&) const = default;
};

void to_json(nlohmann::json& j, const SummarizationReply& value);

}  // namespace nlp_tasks::summarization_service
