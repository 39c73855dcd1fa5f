#pragma once
// The command bridge: the page calls a named command with a JSON object of
// arguments and gets exactly one answer, resolved with a JSON value or
// rejected with a JSON string.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace lexiconhaven {

// One call as the window shell hands it over. `resolve` and `reject` may be
// called from any thread (the shell marshals them to its own); exactly one of
// them is called, exactly once.
struct Invocation {
  std::string name;
  nlohmann::json args;
  std::function<void(nlohmann::json)> resolve;
  std::function<void(nlohmann::json)> reject;
};

// Runs on the caller's thread and never waits: rejects an unknown name at
// once, or starts the command as a task on the runtime and returns.
void command_handler(Invocation invocation);

}  // namespace lexiconhaven
