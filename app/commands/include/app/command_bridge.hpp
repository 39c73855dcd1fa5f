#pragma once
// The bridge behind command_handler, with the services it calls made
// explicit so that it can be run against any address and any clients.
#include <memory>
#include <string_view>
#include <vector>

#include "app/command_bodies.hpp"
#include "app/command_handler.hpp"

namespace lexiconhaven {

class CommandBridge {
 public:
  explicit CommandBridge(Services services);

  // Never waits: rejects an unknown name at once, or starts the command as a
  // task on the runtime and returns. The task reads the arguments, runs the
  // body and answers the call exactly once.
  void operator()(Invocation invocation) const;

  // The command names, in the order the application declares them.
  static std::vector<std::string_view> command_names();

 private:
  std::shared_ptr<const Services> services_;
};

}  // namespace lexiconhaven
