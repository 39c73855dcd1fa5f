// rpc::Channel: one connection made for one call, over grpc's generic stub,
// with the receive limit and the answers of our own.
#include "rpc/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <cstdint>
#include <optional>

#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "framing.hpp"
#include "peer_owner.hpp"

namespace rpc {
namespace {

using detail::kMaxMessage;

// Longest wait for a loopback connection to come up; refusals come back in
// milliseconds, this only bounds a peer that accepts and then says nothing.
constexpr auto kConnectTimeout = std::chrono::seconds(20);

ClientError connection_error(std::string text) {
  ClientError e;
  e.kind = ClientError::Kind::Connection;
  e.connection = std::move(text);
  return e;
}

ClientError status_error(int code, std::string message, Metadata metadata = {}) {
  ClientError e;
  e.kind = ClientError::Kind::Status;
  e.status = Status{code, std::move(message), std::move(metadata)};
  return e;
}

Metadata to_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& map) {
  Metadata out;
  for (const auto& [k, v] : map) out.emplace_back(detail::to_string(k), detail::to_string(v));
  return out;
}

// One unary call as a stream of one message each way, so that the missing
// reply, the size limit and the frame flags are ours to answer. It runs on a
// queue of its own, driven by the calling thread.
class UnaryCall {
 public:
  using Outcome = CallResult<Response<std::string>>;

  UnaryCall(const std::shared_ptr<grpc::Channel>& channel, const Metadata& metadata) : stub_(channel) {
    for (const auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
  }
  ~UnaryCall() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  Outcome run(const std::string& path, std::string request) {
    auto call = stub_.PrepareCall(&ctx_, path, &cq_);
    grpc::ByteBuffer out = detail::to_buffer(std::move(request));
    // Corked: the headers go out with the message and the half-close, in
    // one batch, and starting makes no event of its own.
    ctx_.set_initial_metadata_corked(true);
    call->StartCall(nullptr);
    call->WriteLast(out, grpc::WriteOptions(), tag(kWrite));
    call->Read(&in_, tag(kRead));
    int pending = 2;
    while (pending > 0) {
      void* got;
      bool ok;
      if (!cq_.Next(&got, &ok)) break;
      --pending;
      if (got != tag(kRead)) continue;
      if (!ok || !on_message()) {
        continue;
      }
      in_.Clear();
      call->Read(&in_, tag(kRead));
      ++pending;
    }
    grpc::Status status;
    call->Finish(&status, tag(kFinish));
    void* got;
    bool ok;
    while (cq_.Next(&got, &ok) && got != tag(kFinish)) {
    }
    return finish(status);
  }

 private:
  enum Step : std::intptr_t { kWrite = 1, kRead, kFinish };
  static void* tag(Step s) { return reinterpret_cast<void*>(s); }

  // Checks one received message; false ends the call with our answer.
  bool on_message() {
    grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(ctx_.c_call());
    if (algorithm != GRPC_COMPRESS_NONE)
      return fail(status_error(code::kUnimplemented, detail::unsupported_encoding(detail::encoding_name(algorithm)),
                               {{"grpc-accept-encoding", "identity"}}));
    if (grpc_call_test_only_get_message_flags(ctx_.c_call()) & detail::kCompressedFlag)
      return fail(status_error(code::kInternal, detail::kCompressedWithoutEncoding));
    std::size_t length = in_.Length();
    if (length > kMaxMessage) return fail(status_error(code::kOutOfRange, detail::too_large(length)));
    if (!have_reply_) {
      have_reply_ = true;
      if (!detail::flatten(in_, reply_)) return fail(status_error(code::kInternal, "unreadable response message"));
    }
    return true;
  }

  bool fail(ClientError e) {
    error_ = std::move(e);
    ctx_.TryCancel();
    return false;
  }

  Outcome finish(const grpc::Status& status) {
    if (error_) return runtime::err(std::move(*error_));
    if (!status.ok())
      return runtime::err(status_error(static_cast<int>(status.error_code()), status.error_message(),
                                       to_metadata(ctx_.GetServerTrailingMetadata())));
    if (!have_reply_) return runtime::err(status_error(code::kInternal, "Missing response message."));
    return Response<std::string>{std::move(reply_), to_metadata(ctx_.GetServerInitialMetadata())};
  }

  grpc::GenericStub stub_;
  grpc::CompletionQueue cq_;
  grpc::ClientContext ctx_;
  grpc::ByteBuffer in_;
  std::string reply_;
  bool have_reply_ = false;
  std::optional<ClientError> error_;
};

// How grpc names an address in its own errors: "ipv6:%5B::1%5D:50051".
std::string grpc_address(const detail::SocketAddress& a) {
  std::string text = detail::to_string(a);
  if (a.family == AF_INET6) {
    auto close = text.find(']');
    return "ipv6:%5B" + text.substr(1, close - 1) + "%5D" + text.substr(close + 1);
  }
  return "ipv4:" + text;
}

// grpc's own words for a connect that failed, so that a command's text stays
// what it was when grpc made the connection itself.
ClientError connect_failure(const detail::SocketAddress& a, int error) {
  return connection_error("transport error: failed to connect to all addresses; last error: UNKNOWN: " +
                          grpc_address(a) + ": Failed to connect to remote host: " + std::strerror(error));
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// The addresses an authority names: the literal itself, or what the host
// name resolves to.
std::vector<detail::SocketAddress> addresses_of(const std::string& authority) {
  if (auto literal = detail::parse_address(authority)) return {*literal};
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon), port = authority.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::vector<detail::SocketAddress> out;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof ss));
    detail::SocketAddress a;
    if (ss.ss_family == AF_INET6) {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
      a.family = AF_INET6;
      std::memcpy(a.ip.data(), &v6.sin6_addr, 16);
      a.port = ntohs(v6.sin6_port);
    } else if (ss.ss_family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
      a.family = AF_INET;
      std::memcpy(a.ip.data(), &v4.sin_addr, 4);
      a.port = ntohs(v4.sin_port);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

// A TCP connection to `a`, made by us rather than by grpc so that we hold
// its socket: -1 and `error` set when it cannot be made by the deadline.
int connect_socket(const detail::SocketAddress& a, std::chrono::steady_clock::time_point deadline, int& error) {
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (a.family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, a.ip.data(), 16);
    v6.sin6_port = htons(a.port);
    len = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, a.ip.data(), 4);
    v4.sin_port = htons(a.port);
    len = sizeof v4;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS) {
    error = errno;
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, milliseconds_until(deadline));
    } while (ready < 0 && errno == EINTR);
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (ready <= 0) {
      so_error = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) {
      so_error = errno;
    }
    if (so_error != 0) {
      error = so_error;
      ::close(fd);
      return -1;
    }
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Before a byte is written: the process at the other end must be this
// user's. Waits, up to the deadline, for the other side to accept the
// connection (until then its socket belongs to no process); nothing when
// the endpoint is ours, else why not.
std::optional<ClientError> check_endpoint_owner(int fd, const std::string& authority, const std::string& endpoint,
                                                std::chrono::steady_clock::time_point deadline) {
  const uid_t uid = ::geteuid();
  int wait_ms = 1;
  bool spoke = false;  // the other side has written: it has accepted
  for (;;) {
    detail::Lookup found = detail::owner_of_peer(fd);
    if (found.status == detail::LookupStatus::Found && found.owner.inode != 0) {
      if (found.owner.uid == uid) return std::nullopt;
      return connection_error("transport error: the endpoint " + authority + " is held by another user (uid " +
                              std::to_string(found.owner.uid) + "), not by this one (uid " + std::to_string(uid) +
                              "); nothing was sent to it");
    }
    if (found.status == detail::LookupStatus::Unavailable)
      return connection_error("transport error: who holds the endpoint " + authority +
                              " cannot be told (no socket diagnostics); nothing was sent to it");
    if (std::chrono::steady_clock::now() >= deadline)
      return connection_error("transport error: timed out connecting to " + endpoint);
    // Not accepted yet: the other side's first bytes, or a moment, first.
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, std::min(wait_ms, milliseconds_until(deadline)));
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP)))
      return connection_error("transport error: the endpoint " + authority + " closed the connection at once");
    // Readable at once from now on: a moment between looks, not a spin.
    if (ready > 0 && spoke) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    spoke = spoke || ready > 0;
    wait_ms = std::min(wait_ms * 2, 20);
  }
}

}  // namespace

struct Channel::Impl {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
};

std::string endpoint_for(std::string_view address) { return "http://" + std::string(address); }

CallResult<Channel> Channel::connect(const std::string& endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (endpoint.compare(0, kScheme.size(), kScheme) != 0)
    return runtime::err(connection_error("invalid endpoint: " + endpoint + ": only http:// is served"));
  std::string authority = endpoint.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  auto colon = authority.rfind(':');
  bool bracket_ok = authority.empty() || authority.front() != '[' || authority.find(']') != std::string::npos;
  if (authority.empty() || colon == std::string::npos || colon + 1 == authority.size() || !bracket_ok ||
      authority.find_first_of("/?# ") != std::string::npos)
    return runtime::err(connection_error("invalid endpoint: " + endpoint));

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto addresses = addresses_of(authority);
  if (addresses.empty())
    return runtime::err(connection_error("transport error: failed to resolve " + authority));
  int fd = -1;
  std::optional<ClientError> failure;
  for (const auto& address : addresses) {
    int error = 0;
    fd = connect_socket(address, deadline, error);
    if (fd >= 0) break;
    failure = error == ETIMEDOUT ? connection_error("transport error: timed out connecting to " + endpoint)
                                 : connect_failure(address, error);
  }
  if (fd < 0) return runtime::err(std::move(*failure));
  if (auto refused = check_endpoint_owner(fd, authority, endpoint, deadline)) {
    ::close(fd);
    return runtime::err(std::move(*refused));
  }
  // The endpoint speaks first (its HTTP/2 settings); one that accepts and
  // says nothing is given up on at the deadline.
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, milliseconds_until(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    ::close(fd);
    return runtime::err(connection_error("transport error: timed out connecting to " + endpoint));
  }

  grpc::ChannelArguments args;
  // Our own limit answers with status 11; the framework's would say 8.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Offer no reply compression: identity only.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // grpc takes the connected socket over; the channel is that one connection.
  auto channel = grpc::CreateCustomInsecureChannelFromFd(authority, fd, args);
  return Channel(std::make_unique<Impl>(Impl{endpoint, std::move(channel)}));
}

CallResult<Response<std::string>> Channel::unary(std::string_view path, std::string request, Metadata metadata) {
  if (!impl_) return runtime::err(connection_error("transport error: the channel was moved away"));
  for (const auto& [k, v] : metadata) {
    if (!detail::valid_metadata(k, v) || detail::reserved_metadata(k))
      return runtime::err(status_error(code::kInternal, "invalid request metadata: " + k));
  }
  UnaryCall call(impl_->channel, metadata);
  return call.run(std::string(path), std::move(request));
}

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

}  // namespace rpc
