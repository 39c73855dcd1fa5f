#pragma once
// What the text-extraction command hands to the page: the text of a PDF file
// page by page. Not the messages of the text_extract package, only shaped
// like them.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/pb/text_extract.hpp"

namespace text_extract_service {

struct TextPage {
  std::uint64_t number = 0;  // index from 0
  std::string text;
  bool operator==(const TextPage&) const = default;
};

struct TextDocument {
  std::string path;
  std::vector<TextPage> pages;

  static TextDocument from(pb::text_extract::TextExtractReply reply);
  bool operator==(const TextDocument&) const = default;
};

void to_json(nlohmann::json& j, const TextPage& value);
void to_json(nlohmann::json& j, const TextDocument& value);

}  // namespace text_extract_service
