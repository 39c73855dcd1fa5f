#pragma once
#include <string>

#include "runtime/result.hpp"

namespace local_services {

// Builds the shared state and the six services, registers their servers in
// the fixed order and serves them on rpc::kServiceAddress until the process
// ends. Completes only with an error: a world that cannot be made, or a
// failed bind (the error's text).
runtime::Result<void, std::string> run();

}  // namespace local_services
