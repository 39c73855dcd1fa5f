// ServerHost: one generic gRPC service that sees every path and the raw
// message bytes, so the route dispatch, limits and answers are ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "dispatch.hpp"
#include "framing.hpp"
#include "peer_owner.hpp"
#include "rpc/server.hpp"
#include "runtime/runtime.hpp"

namespace rpc {
namespace {

using detail::kMaxMessage;

std::string_view without_query(std::string_view path) {
  auto q = path.find('?');
  return q == std::string_view::npos ? path : path.substr(0, q);
}

// A call that throws is answered like any other failure of that call.
RawAnswer guarded_call(const Server& server, const Route& route, std::string_view message, Metadata metadata) {
  try {
    return route.run(server, message, std::move(metadata));
  } catch (const std::exception& e) {
    return RawAnswer{Status::internal(e.what()), {}, {}};
  } catch (...) {
    return RawAnswer{Status::internal("the service failed without a message"), {}, {}};
  }
}

// Why grpc refused to bind: grpc logs it but does not say, so ask the
// operating system the same question.
std::string bind_error(const std::string& address) {
  std::string host = address, port;
  auto colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string prefix = "failed to bind " + address;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return prefix + ": invalid socket address syntax";
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
  } else if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
  } else {
    return prefix + ": invalid socket address syntax";
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return prefix + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")";
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string out = prefix;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    out += ": " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
  }
  ::close(fd);
  return out;
}

}  // namespace

struct ServerHost::Impl final : grpc::CallbackGenericService {
  std::vector<std::shared_ptr<const Server>> servers;
  detail::SocketAddress local;  // the bound address; its port below
  // Known only once bound when port 0 was asked for; a call that comes
  // before is refused, as its socket cannot be found.
  std::atomic<std::uint16_t> local_port{0};
  uid_t owner = ::geteuid();  // the one user whose calls are served
  std::unique_ptr<grpc::Server> server;
  std::mutex mu;
  bool stopped = false;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;
};

namespace {

using Servers = std::vector<std::shared_ptr<const Server>>;

// The server whose service name prefixes the path, if any.
const std::shared_ptr<const Server>* find_server(const Servers& servers, std::string_view path) {
  for (const auto& s : servers) {
    auto name = s->service_name();
    if (path.size() > name.size() + 1 && path[0] == '/' && path.substr(1, name.size()) == name &&
        path[name.size() + 1] == '/')
      return &s;
  }
  return nullptr;
}

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(const Servers& servers, detail::SocketAddress local, uid_t owner, grpc::GenericCallbackServerContext* ctx)
      : ctx_(ctx) {
    // The port is open to every local account; only calls from our own user
    // are served. Checked first, so another user learns nothing, not even
    // which routes exist.
    if (auto refused = detail::refuse_peer(ctx->peer(), local, owner)) {
      Finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *refused));
      return;
    }
    path_ = std::string(without_query(ctx->method()));
    const auto* server = find_server(servers, path_);
    route_ = server ? (*server)->find_route(path_) : nullptr;
    if (!route_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    server_ = *server;
    // The framework reads "grpc-encoding" itself and tells us only the
    // encodings it knows (gzip, deflate); one it does not know it drops, and
    // the call is read as identity. Likewise a frame flag above 1 arrives as
    // a plain message.
    grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(ctx->c_call());
    if (algorithm != GRPC_COMPRESS_NONE) {
      ctx_->AddTrailingMetadata("grpc-accept-encoding", "identity");
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, detail::unsupported_encoding(detail::encoding_name(algorithm))));
      return;
    }
    StartRead(&buffer_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      if (ctx_->IsCancelled()) {
        Finish(grpc::Status::CANCELLED);
      } else if (!have_message_) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      } else {
        dispatch();
      }
      return;
    }
    // The first message is read before the rest of the body is looked at, so
    // a refused first message is answered as such whatever follows it. Only
    // needed once a second message arrives; alone, the call reads it anyway.
    if (have_message_ && !first_checked_) {
      first_checked_ = true;
      if (auto refused = route_->refuse(message_)) {
        Finish(grpc::Status(static_cast<grpc::StatusCode>(refused->code), refused->message));
        return;
      }
    }
    // Later messages of the body are checked like the first, then dropped.
    if (grpc_call_test_only_get_message_flags(ctx_->c_call()) & detail::kCompressedFlag) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, detail::kCompressedWithoutEncoding));
      return;
    }
    std::size_t length = buffer_.Length();
    if (length > kMaxMessage) {
      Finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, detail::too_large(length)));
      return;
    }
    if (!have_message_) {
      have_message_ = true;
      if (!detail::flatten(buffer_, message_)) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable request message"));
        return;
      }
    }
    buffer_.Clear();
    StartRead(&buffer_);
  }

  void OnDone() override { delete this; }

 private:
  void dispatch() {
    Metadata metadata;
    for (const auto& [k, v] : ctx_->client_metadata()) metadata.emplace_back(detail::to_string(k), detail::to_string(v));
    // Service work runs on the runtime's pool, never on the framework's threads.
    runtime::spawn([this, metadata = std::move(metadata)]() mutable {
      RawAnswer answer = guarded_call(*server_, *route_, message_, std::move(metadata));
      answer_with(std::move(answer));
    });
  }

  void answer_with(RawAnswer answer) {
    for (const auto& [k, v] : answer.metadata) {
      if (!detail::valid_metadata(k, v)) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "invalid response metadata: " + k));
        return;
      }
    }
    if (answer.status.code == code::kOk) {
      for (const auto& [k, v] : answer.metadata)
        if (!detail::reserved_metadata(k)) ctx_->AddInitialMetadata(k, v);
      reply_ = detail::to_buffer(std::move(answer.message));
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
      return;
    }
    for (const auto& [k, v] : answer.status.metadata) {
      if (!detail::valid_metadata(k, v)) continue;
      if (!detail::reserved_metadata(k)) ctx_->AddTrailingMetadata(k, v);
    }
    Finish(grpc::Status(static_cast<grpc::StatusCode>(answer.status.code), answer.status.message));
  }

  grpc::GenericCallbackServerContext* ctx_;
  std::string path_;
  std::shared_ptr<const Server> server_;  // keeps the implementation alive for the call
  const Route* route_ = nullptr;
  grpc::ByteBuffer buffer_;
  grpc::ByteBuffer reply_;
  std::string message_;
  bool have_message_ = false;
  bool first_checked_ = false;
};

}  // namespace

grpc::ServerGenericBidiReactor* ServerHost::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  detail::SocketAddress bound = local;
  bound.port = local_port.load(std::memory_order_acquire);
  return new Call(servers, bound, owner, ctx);
}

ServerHost::ServerHost() : impl_(std::make_unique<Impl>()) {}

ServerHost::~ServerHost() { shutdown(); }

void ServerHost::add(std::shared_ptr<const Server> server) { impl_->servers.push_back(std::move(server)); }

runtime::Result<int, std::string> ServerHost::start(const std::string& address) {
  detail::hold_callback_queue();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(impl_.get());
  // Our own limit answers first; the framework's would say status 8.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // The framework reads a message whole before anyone sees it, whatever its
  // length prefix announces (its own receive limit too is checked only then).
  // What bounds the memory a caller can make the host hold is the quota of
  // the buffers read: past it the framework resets a stream.
  grpc::ResourceQuota quota("lexiconhaven-host");
  quota.Resize(detail::kReadQuota);
  builder.SetResourceQuota(quota);
  // A second copy must fail to bind, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto local = detail::parse_address(address);
  if (!local) return runtime::err("failed to bind " + address + ": invalid socket address syntax");
  impl_->local = *local;
  impl_->local_port.store(local->port, std::memory_order_release);
  auto server = builder.BuildAndStart();
  if (!server || port == 0) return runtime::err(bind_error(address));
  impl_->local_port.store(static_cast<std::uint16_t>(port), std::memory_order_release);
  std::lock_guard lock(impl_->mu);
  impl_->server = std::move(server);
  return port;
}

void ServerHost::wait() {
  grpc::Server* server;
  {
    std::lock_guard lock(impl_->mu);
    server = impl_->server.get();
  }
  if (server) server->Wait();
}

void ServerHost::shutdown() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->server || impl_->stopped) return;
  impl_->stopped = true;
  impl_->server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace rpc
