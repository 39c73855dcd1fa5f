#pragma once
// The dispatch's side of rpc::call_stop_token.
#include <stop_token>

namespace rpc::detail {

// Makes `token` what call_stop_token() gives on this thread while it lives.
class CallScope {
 public:
  explicit CallScope(std::stop_token token);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace rpc::detail
