#include "rpc/cancellation.hpp"

#include <utility>

#include "call_scope.hpp"

namespace rpc {
namespace {
// The call this thread serves: a service operation runs on one thread from
// its start to its answer.
thread_local detail::CallWatch* current = nullptr;
}  // namespace

bool caller_gone() { return current != nullptr && current->caller_gone(); }

Status caller_gone_status() {
  if (current != nullptr && current->deadline_passed()) return Status{4, "Deadline Exceeded", {}};
  return Status{1, "the caller went away before the work began", {}};
}

namespace detail {
CallScope::CallScope(CallWatch& call) : previous_(std::exchange(current, &call)) {}
CallScope::~CallScope() { current = previous_; }
}  // namespace detail

}  // namespace rpc
