/*
 * Turns an ExtractText reply into the page's records by moving its strings out, then renders those
 * records as JSON objects with the keys number, text, path and pages.
 */
#include "text_extract_service/records.hpp"

#include <utility>

namespace text_extract_service {

TextDocument TextDocument::from(pb::text_extract::TextExtractReply reply) {
  TextDocument out;
  out.path = std::move(reply.path);
  out.pages.reserve(reply.pages.size());
  for (auto& page : reply.pages) {
    // The cast to 64 bits keeps a page number of 4294967295 as it is, as the tests check.
    out.pages.push_back(TextPage{static_cast<std::uint64_t>(page.number), std::move(page.text)});
  }
  return out;
}

void to_json(nlohmann::json& j, const TextPage& value) {
  j = nlohmann::json{{"number", value.number}, {"text", value.text}};
}

void to_json(nlohmann::json& j, const TextDocument& value) {
  j = nlohmann::json{{"path", value.path}, {"pages", value.pages}};
}

}  // namespace text_extract_service
