#pragma once
// The server side: each generated server (pb::<package>::<Service>Server)
// derives from rpc::Server; ServerHost serves any number of them on one
// listening address through one generic gRPC service.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rpc/status.hpp"
#include "runtime/result.hpp"

namespace rpc {

// The raw outcome of one unary call, before it is put on the wire.
struct RawAnswer {
  Status status;          // code 0: `message` holds the encoded reply
  std::string message;    // encoded reply bytes (only with code 0)
  Metadata metadata;      // response metadata, sent as headers
};

class Server;

// One route of a generated server: its path and what it does with a request.
struct Route {
  std::string_view path;
  // The request reader's verdict alone, without calling the operation: the
  // refusal's status, or nothing when the message reads.
  std::optional<Status> (*refuse)(std::string_view message);
  // Reads the request and runs the operation on the server's implementation;
  // never fails, every failure becomes a status. Called on a runtime worker,
  // never on a framework thread.
  RawAnswer (*run)(const Server& server, std::string_view message, Metadata metadata);
};

class Server {
 public:
  virtual ~Server() = default;
  // Full service name, e.g. "transliterate.Translit".
  virtual std::string_view service_name() const = 0;
  // The service's routes, in declaration order.
  virtual std::span<const Route> routes() const = 0;
  // The route whose path is `path` exactly (query already removed), if any.
  const Route* find_route(std::string_view path) const {
    for (const Route& r : routes())
      if (r.path == path) return &r;
    return nullptr;
  }
};

class ServerHost {
 public:
  ServerHost();
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Registration order is kept; must happen before start.
  void add(std::shared_ptr<const Server> server);

  // Binds `address` ("[::1]:50051", or "[::1]:0" for a free port in tests)
  // and starts serving. Yields the bound port, or the bind error's text.
  runtime::Result<int, std::string> start(const std::string& address);

  // Blocks until shutdown (never, in the program).
  void wait();
  // For tests: stops serving and cancels calls in flight.
  void shutdown();

  struct Impl;  // opaque: the listening server, its queue and its pollers

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
