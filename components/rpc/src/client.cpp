// rpc::Channel: one connection made for one call, over grpc's generic stub,
// with the receive limit and the answers of our own.
#include "rpc/client.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "framing.hpp"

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

// grpc knows why the connection failed but tells it only to a call: ask with
// a call that fails at once instead of waiting for the connection.
std::string failure_text(const std::shared_ptr<grpc::Channel>& channel, const std::string& endpoint) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(false);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
  grpc::CompletionQueue cq;
  grpc::Slice nothing(std::string{});
  grpc::ByteBuffer request(&nothing, 1), response;
  auto call = stub.PrepareUnaryCall(&ctx, "/", request, &cq);
  grpc::Status s;
  call->StartCall();
  call->Finish(&response, &s, &cq);
  void* tag;
  bool ok;
  (void)cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (s.error_code() == grpc::StatusCode::UNAVAILABLE && !s.error_message().empty())
    return "transport error: " + s.error_message();
  return "transport error: failed to connect to " + endpoint;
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

// An address literal needs no resolver: name it by its family, so that
// connecting takes no trip through the resolver's threads.
std::string target_for(const std::string& authority) {
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), buf) == 1)
    return "ipv6:" + authority;
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return "ipv4:" + authority;
  return authority;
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

  grpc::ChannelArguments args;
  // Our own limit answers with status 11; the framework's would say 8.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A connection of this channel's own, not one shared with other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Offer no reply compression: identity only.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  // Connect now, before any request; a refusal comes back at once. grpc 1.51
  // now and then fails a loopback connect that the peer would accept (seen
  // as a bogus errno when many channels come and go at once); such a failure
  // gets a fresh channel at once; a refusal never does, nor a peer that took
  // its time to fail.
  constexpr int kAttempts = 3;
  constexpr auto kQuickFailure = std::chrono::milliseconds(500);
  std::shared_ptr<grpc::Channel> channel;
  for (int attempt = 1;; ++attempt) {
    channel = grpc::CreateCustomChannel(target_for(authority), grpc::InsecureChannelCredentials(), args);
    const auto started = std::chrono::system_clock::now();
    auto deadline = started + kConnectTimeout;
    grpc_connectivity_state state = channel->GetState(true);
    std::string failure;
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        failure = failure_text(channel, endpoint);
        break;
      }
      if (!channel->WaitForStateChange(state, deadline))
        return runtime::err(connection_error("transport error: timed out connecting to " + endpoint));
      state = channel->GetState(true);
    }
    if (failure.empty()) break;
    if (attempt == kAttempts || failure.find("Connection refused") != std::string::npos ||
        std::chrono::system_clock::now() - started > kQuickFailure)
      return runtime::err(connection_error(std::move(failure)));
  }
  return Channel(std::make_unique<Impl>(Impl{endpoint, std::move(channel)}));
}

CallResult<Response<std::string>> Channel::unary(std::string_view path, std::string request, Metadata metadata) {
  if (!impl_) return runtime::err(connection_error("transport error: the channel was moved away"));
  for (const auto& [k, v] : metadata) {
    if (!detail::valid_metadata(k, v) || detail::reserved_metadata(k))
      return runtime::err(status_error(code::kInternal, "invalid request metadata: " + k));
  }
  grpc_connectivity_state state = impl_->channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
    return runtime::err(
        status_error(code::kUnknown, "Service was not ready: " + failure_text(impl_->channel, impl_->endpoint)));

  UnaryCall call(impl_->channel, metadata);
  return call.run(std::string(path), std::move(request));
}

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

}  // namespace rpc
