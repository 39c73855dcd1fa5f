// ServerHost: one generic gRPC service that sees every path and the raw
// message bytes, so the route dispatch, limits and answers are ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/grpcpp.h>

#include "call_scope.hpp"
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

// Calls are taken from one completion queue by pollers that are tasks of the
// runtime's pool, and each call runs on the poller that took it: the
// request's bytes, the service's work and the reply's write all on one
// worker, with no hand-off to another thread on the way. A poller that is
// about to run a service first makes sure another one is waiting for the next
// call, so a long service never holds the queue up.
struct ServerHost::Impl {
  std::vector<std::shared_ptr<const Server>> servers;
  detail::SocketAddress local;  // the bound address; its port below
  // Known only once bound when port 0 was asked for; a call that comes
  // before is refused, as its socket cannot be found.
  std::atomic<std::uint16_t> local_port{0};
  uid_t owner = ::geteuid();  // the one user whose calls are served
  grpc::AsyncGenericService service;
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  std::unique_ptr<grpc::Server> server;

  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;  // no call is asked for any more
  bool stopped = false;
  int pollers = 0;        // poller tasks alive
  int calls = 0;          // call objects alive, asked for or running
  std::atomic<int> waiting{0};  // pollers waiting on the queue

  void ask_for_call();
  void start_poller();
  void poll();
  // Before a poller runs a service: one other waits for the next call.
  void keep_one_waiting() {
    if (waiting.load(std::memory_order_acquire) == 0) start_poller();
  }
  void call_ended() {
    std::lock_guard lock(mu);
    if (--calls == 0) changed.notify_all();
  }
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

// Pollers beyond this many waiting ones go back to the pool.
constexpr int kWaitingPollers = 2;
// How often a waiting poller looks whether it is one too many.
constexpr auto kPollerIdleCheck = std::chrono::seconds(1);

// One call, from being asked for to its answer. The queue of the host tells
// that it has started; from then on the poller that took it runs it to the
// end on the call's own queue, which no other thread waits on.
class Call final : detail::CallWatch {
 public:
  enum Event : int { kStarted, kRead, kFinished, kDone };
  struct Tag {
    Call* call;
    Event event;
  };

  explicit Call(ServerHost::Impl& host) : host_(host), stream_(&ctx_) {
    for (int e = kStarted; e <= kDone; ++e) tags_[e] = Tag{this, static_cast<Event>(e)};
  }

  // Asks the host's queue for the next call.
  void ask() {
    ctx_.AsyncNotifyWhenDone(&tags_[kDone]);
    host_.service.RequestCall(&ctx_, &stream_, &queue_, host_.queue.get(), &tags_[kStarted]);
  }

  // The host's queue gave this call: runs it, then deletes it.
  void on_started(bool ok) {
    if (ok) {
      host_.ask_for_call();
      // Reading the request and the service may both take long.
      host_.keep_one_waiting();
      run();
      // The done notice comes for a call that started, and only then.
      while (!done_) wait_for(kDone);
    }
    queue_.Shutdown();
    void* tag;
    bool got;
    while (queue_.Next(&tag, &got)) {
    }
    ServerHost::Impl& host = host_;
    delete this;
    host.call_ended();
  }

 private:
  // The outcome of the one operation in flight; the done notice may come first.
  bool wait_for(Event event) {
    for (;;) {
      void* tag;
      bool ok;
      if (!queue_.Next(&tag, &ok)) return false;
      Event got = static_cast<Tag*>(tag)->event;
      if (got == kDone) {
        done_ = true;
        cancelled_ = ctx_.IsCancelled();
        if (event == kDone) return true;
        continue;
      }
      if (got == event) return ok;
    }
  }

  // Takes a done notice that has already come, without waiting.
  void look_for_done() {
    void* tag;
    bool ok;
    while (!done_ && queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::time_point()) ==
                         grpc::CompletionQueue::GOT_EVENT) {
      if (static_cast<Tag*>(tag)->event == kDone) {
        done_ = true;
        cancelled_ = ctx_.IsCancelled();
      }
    }
  }

  void finish(const grpc::Status& status) {
    stream_.Finish(status, &tags_[kFinished]);
    wait_for(kFinished);
  }

  void run() {
    // The port is open to every local account; only calls from our own user
    // are served. Checked first, so another user learns nothing, not even
    // which routes exist.
    detail::SocketAddress bound = host_.local;
    bound.port = host_.local_port.load(std::memory_order_acquire);
    if (auto refused = detail::refuse_peer(ctx_.peer(), bound, host_.owner)) {
      finish(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, *refused));
      return;
    }
    path_ = std::string(without_query(ctx_.method()));
    const auto* server = find_server(host_.servers, path_);
    route_ = server ? (*server)->find_route(path_) : nullptr;
    if (!route_) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    server_ = *server;
    // The framework reads "grpc-encoding" itself and tells us only the
    // encodings it knows (gzip, deflate); one it does not know it drops, and
    // the call is read as identity. Likewise a frame flag above 1 arrives as
    // a plain message.
    grpc_compression_algorithm algorithm = grpc_call_test_only_get_compression_algorithm(ctx_.c_call());
    if (algorithm != GRPC_COMPRESS_NONE) {
      ctx_.AddTrailingMetadata("grpc-accept-encoding", "identity");
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, detail::unsupported_encoding(detail::encoding_name(algorithm))));
      return;
    }
    for (;;) {
      stream_.Read(&buffer_, &tags_[kRead]);
      if (!wait_for(kRead)) break;
      // The first message is read before the rest of the body is looked at,
      // so a refused first message is answered as such whatever follows it.
      // Only needed once a second message arrives; alone, the call reads it
      // anyway.
      if (have_message_ && !first_checked_) {
        first_checked_ = true;
        if (auto refused = route_->refuse(message_)) {
          finish(grpc::Status(static_cast<grpc::StatusCode>(refused->code), refused->message));
          return;
        }
      }
      // Later messages of the body are checked like the first, then dropped.
      if (grpc_call_test_only_get_message_flags(ctx_.c_call()) & detail::kCompressedFlag) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, detail::kCompressedWithoutEncoding));
        return;
      }
      std::size_t length = buffer_.Length();
      if (length > kMaxMessage) {
        finish(grpc::Status(grpc::StatusCode::OUT_OF_RANGE, detail::too_large(length)));
        return;
      }
      if (!have_message_) {
        have_message_ = true;
        if (!detail::flatten(buffer_, message_)) {
          finish(grpc::Status(grpc::StatusCode::INTERNAL, "unreadable request message"));
          return;
        }
      }
      buffer_.Clear();
    }
    // The body has ended, or the call is gone (then no answer reaches anyone).
    look_for_done();
    if (cancelled_) {
      finish(grpc::Status::CANCELLED);
    } else if (!have_message_) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    } else {
      dispatch();
    }
  }

  // The service runs here, on this poller: a worker of the runtime's pool.
  void dispatch() {
    Metadata metadata;
    for (const auto& [k, v] : ctx_.client_metadata()) metadata.emplace_back(detail::to_string(k), detail::to_string(v));
    RawAnswer answer;
    {
      detail::CallScope scope(*this);
      answer = guarded_call(*server_, *route_, message_, std::move(metadata));
    }
    answer_with(std::move(answer));
  }

  // rpc::caller_gone() for the service running on this thread: while it runs
  // no operation of the call is in flight, so its queue can hold only the
  // done notice, which then means the call was cancelled.
  bool caller_gone() override {
    if (deadline_passed()) return true;
    look_for_done();
    return cancelled_;
  }
  bool deadline_passed() override { return std::chrono::system_clock::now() >= ctx_.deadline(); }

  void answer_with(RawAnswer answer) {
    for (const auto& [k, v] : answer.metadata) {
      if (!detail::valid_metadata(k, v)) {
        finish(grpc::Status(grpc::StatusCode::INTERNAL, "invalid response metadata: " + k));
        return;
      }
    }
    if (answer.status.code == code::kOk) {
      for (const auto& [k, v] : answer.metadata)
        if (!detail::reserved_metadata(k)) ctx_.AddInitialMetadata(k, v);
      reply_ = detail::to_buffer(std::move(answer.message));
      stream_.WriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK, &tags_[kFinished]);
      wait_for(kFinished);
      return;
    }
    for (const auto& [k, v] : answer.status.metadata) {
      if (!detail::valid_metadata(k, v)) continue;
      if (!detail::reserved_metadata(k)) ctx_.AddTrailingMetadata(k, v);
    }
    finish(grpc::Status(static_cast<grpc::StatusCode>(answer.status.code), answer.status.message));
  }

  ServerHost::Impl& host_;
  grpc::CompletionQueue queue_;  // this call's operations, waited on by the thread running it
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  Tag tags_[4];
  bool done_ = false;
  bool cancelled_ = false;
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

void ServerHost::Impl::ask_for_call() {
  std::lock_guard lock(mu);
  if (stopping) return;
  ++calls;
  (new Call(*this))->ask();
}

void ServerHost::Impl::start_poller() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    ++pollers;
  }
  runtime::spawn([this] { poll(); });
}

void ServerHost::Impl::poll() {
  for (;;) {
    void* tag;
    bool ok;
    waiting.fetch_add(1, std::memory_order_acq_rel);
    auto got = queue->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kPollerIdleCheck);
    const int others = waiting.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (got == grpc::CompletionQueue::SHUTDOWN) break;
    if (got == grpc::CompletionQueue::GOT_EVENT) static_cast<Call::Tag*>(tag)->call->on_started(ok);
    // Enough others wait for the next call: this worker goes back to the pool.
    if (waiting.load(std::memory_order_acquire) >= kWaitingPollers && others >= kWaitingPollers) break;
  }
  std::lock_guard lock(mu);
  --pollers;
  changed.notify_all();
}

ServerHost::ServerHost() : impl_(std::make_unique<Impl>()) {}

ServerHost::~ServerHost() { shutdown(); }

void ServerHost::add(std::shared_ptr<const Server> server) { impl_->servers.push_back(std::move(server)); }

runtime::Result<int, std::string> ServerHost::start(const std::string& address) {
  detail::hold_callback_queue();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&impl_->service);
  impl_->queue = builder.AddCompletionQueue();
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
  if (!server || port == 0) {
    if (server) server->Shutdown();
    if (impl_->queue) {
      impl_->queue->Shutdown();
      void* tag;
      bool ok;
      while (impl_->queue->Next(&tag, &ok)) {
      }
      impl_->queue.reset();
    }
    return runtime::err(bind_error(address));
  }
  impl_->local_port.store(static_cast<std::uint16_t>(port), std::memory_order_release);
  {
    std::lock_guard lock(impl_->mu);
    impl_->server = std::move(server);
  }
  // A few calls asked for ahead, so that calls arriving together are taken at once.
  for (int i = 0; i < 4; ++i) impl_->ask_for_call();
  for (int i = 0; i < kWaitingPollers; ++i) impl_->start_poller();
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
  Impl& host = *impl_;
  {
    std::lock_guard lock(host.mu);
    if (!host.server || host.stopping) return;
    host.stopping = true;
  }
  // Calls in flight are cancelled; the calls asked for come back unused.
  host.server->Shutdown(std::chrono::system_clock::now());
  std::unique_lock lock(host.mu);
  // Every call object gone (a service still running ends first), then
  // nothing can start an operation on the queue any more.
  host.changed.wait(lock, [&] { return host.calls == 0; });
  host.queue->Shutdown();
  host.changed.wait(lock, [&] { return host.pollers == 0; });
  host.stopped = true;
}

}  // namespace rpc
