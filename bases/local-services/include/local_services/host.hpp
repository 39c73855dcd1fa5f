#pragma once
// The pieces of local_services::run, apart so that tests can serve on a port
// of their own. Not for other callers.
#include <memory>
#include <string>
#include <vector>

#include "rpc/server.hpp"
#include "runtime/result.hpp"

namespace local_services {

using Servers = std::vector<std::shared_ptr<const rpc::Server>>;

// Every service's server, in the host's fixed order: text extraction,
// language detection, transliteration, entity recognition, translation,
// summarization. A service not built yet is left out, and its paths get the
// unknown-route answer.
Servers build_servers();

// A host that listens: the bound port, and the host that serves on it.
struct Listening {
  int port = 0;
  std::unique_ptr<rpc::ServerHost> host;
};

// Parses `address` ("[::1]:50051", or "[::1]:0" for a free port), registers
// `servers` in order and binds. Fails with the address or bind error's text.
runtime::Result<Listening, std::string> listen(const std::string& address, Servers servers);

// listen, then serve until the process ends; returns only with an error.
runtime::Result<void, std::string> serve(const std::string& address, Servers servers);

}  // namespace local_services
