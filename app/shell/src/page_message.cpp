#include "shell/page_message.hpp"

namespace lexiconhaven::shell {

PageMessage read_page_message(std::string_view raw) {
  PageMessage message;
  auto newline = raw.find('\n');
  if (newline == std::string_view::npos || newline == 0) return message;
  message.id = std::string(raw.substr(0, newline));
  try {
    message.body = nlohmann::json::parse(raw.substr(newline + 1));
    if (!message.body.is_object()) {
      message.body = nullptr;
      message.error = "the call is not a JSON object";
    }
  } catch (const nlohmann::json::parse_error& e) {
    // Without the reader's tag and the text it last read: that can be a
    // whole document the page passed.
    std::string_view what = e.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    if (auto last = what.find("; last read"); last != std::string_view::npos) what = what.substr(0, last);
    message.error = std::string(what);
  }
  return message;
}

}  // namespace lexiconhaven::shell
