#pragma once
// The client side: one channel, one connection, made for one call.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/status.hpp"
#include "runtime/result.hpp"

namespace rpc {

class Channel {
 public:
  // Connects at once to an endpoint text "http://host:port"; fails at once
  // when nothing listens.
  static CallResult<Channel> connect(const std::string& endpoint);

  // One unary call: sends `request` (encoded message bytes) to `path` and
  // yields the encoded reply bytes, or the call's error.
  CallResult<Response<std::string>> unary(std::string_view path, std::string request, Metadata metadata = {});

  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  ~Channel();

 private:
  struct Impl;
  explicit Channel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One call of a generated client: encodes the request, makes the call on
// `channel` and reads the reply; a reply the reader refuses is status 13.
template <class Rep, class Req>
CallResult<Response<Rep>> unary_call(Channel& channel, std::string_view path, Request<Req> request) {
  auto raw = channel.unary(path, request.message.encode(), std::move(request.metadata));
  if (!raw.ok()) return runtime::err(std::move(raw).error());
  auto decoded = Rep::decode(raw->message);
  if (!decoded.ok()) {
    ClientError e;
    e.kind = ClientError::Kind::Status;
    e.status = Status::internal(decoded.error().to_string());
    return runtime::err(std::move(e));
  }
  return Response<Rep>{std::move(decoded).value(), std::move(raw->metadata)};
}

// "http://" + address
std::string endpoint_for(std::string_view address);

}  // namespace rpc
