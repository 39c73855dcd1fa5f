#pragma once
// The client side: one channel, one connection, made for one call.
#include <memory>
#include <string>
#include <string_view>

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

// "http://" + address
std::string endpoint_for(std::string_view address);

}  // namespace rpc
