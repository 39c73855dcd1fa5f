#pragma once
// The pieces of local_services::run, apart so that tests can serve on a port
// of their own. Not for other callers.
#include <memory>
#include <string>
#include <vector>

#include "host/cfg.hpp"
#include "rpc/server.hpp"
#include "runtime/result.hpp"

namespace local_services {

using Servers = std::vector<std::shared_ptr<const rpc::Server>>;

// Every service's server, in the host's fixed order: text extraction,
// language detection, transliteration, entity recognition, translation,
// summarization. The three model services each hold a handle of `world`.
Servers build_servers(const host::cfg::World& world);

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
