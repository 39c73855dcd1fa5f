#include "shell/page_message.hpp"

#include <optional>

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
  } catch (const nlohmann::json::exception& e) {
    // A syntax error, or a number beyond a double's range. Without the
    // reader's tag and the text it last read: that can be a whole document
    // the page passed (or a number of a million digits).
    std::string_view what = e.what();
    if (auto tag = what.find("] "); what.starts_with("[json.exception.") && tag != std::string_view::npos)
      what.remove_prefix(tag + 2);
    for (std::string_view cut : {"; last read", " parsing '"})
      if (auto at = what.find(cut); at != std::string_view::npos) what = what.substr(0, at);
    message.body = nullptr;
    message.error = std::string(what);
  }
  return message;
}

PageCall read_page_call(nlohmann::json body) {
  PageCall call;
  if (!body.is_object()) return call;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto it = body.find("args"); it != body.end()) call.args = std::move(*it);
  auto kind = text("kind");
  if (kind == "invoke" && text("name")) {
    call.kind = PageCall::Kind::Invoke;
    call.name = *text("name");
  } else if (kind == "api" && text("module") && text("op")) {
    call.kind = PageCall::Kind::Api;
    call.module = *text("module");
    call.op = *text("op");
  }
  return call;
}

}  // namespace lexiconhaven::shell
