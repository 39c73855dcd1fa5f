#include "rpc/cancellation.hpp"

#include <utility>

#include "call_scope.hpp"

namespace rpc {
namespace {
// The call this thread serves; a service operation runs on one thread from
// its start to its answer.
thread_local std::stop_token current;
}  // namespace

std::stop_token call_stop_token() { return current; }

namespace detail {
CallScope::CallScope(std::stop_token token) : previous_(std::exchange(current, std::move(token))) {}
CallScope::~CallScope() { current = std::move(previous_); }
}  // namespace detail

}  // namespace rpc
