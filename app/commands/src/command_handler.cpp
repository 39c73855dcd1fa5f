#include "app/command_handler.hpp"

#include "app/command_bridge.hpp"
#include "rpc/status.hpp"

namespace lexiconhaven {

void command_handler(Invocation invocation) {
  // Built once; the bridge keeps no state between calls.
  static const CommandBridge bridge(Services{rpc::kServiceAddress, network_clients()});
  bridge(std::move(invocation));
}

}  // namespace lexiconhaven
