#pragma once
// One message from the page's script to the shell: the call's id, a line
// feed, then the call as JSON text. The id travels outside the JSON so that a
// call whose JSON no reader accepts (a JavaScript string may hold a lone
// UTF-16 surrogate, which JSON.stringify writes as "\ud800") is still
// answered instead of left pending.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lexiconhaven::shell {

struct PageMessage {
  std::string id;       // empty when there is nobody to answer
  nlohmann::json body;  // the call; null when it could not be read
  std::string error;    // why the call could not be read, empty when it was
};

PageMessage read_page_message(std::string_view raw);

// What a readable call asks for: a command by name, or a page API operation.
struct PageCall {
  enum class Kind { Invoke, Api, Malformed };
  Kind kind = Kind::Malformed;
  std::string name;                              // Invoke: the command's name
  std::string module, op;                        // Api: the operation
  nlohmann::json args = nlohmann::json::object();  // "args" when the call has it
};

// `body` is the object of a PageMessage.
PageCall read_page_call(nlohmann::json body);

}  // namespace lexiconhaven::shell
