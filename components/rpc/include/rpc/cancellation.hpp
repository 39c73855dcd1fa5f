#pragma once
// Whether the caller of the call being served is still there.
#include <stop_token>

#include "rpc/status.hpp"

namespace rpc {

// Inside a service operation that the server runs: a token that is requested
// once the call is cancelled (the caller cancelled it, its deadline passed,
// its connection went), so that work nobody waits for can be skipped.
// Anywhere else (a direct call, a test) a token that never is.
std::stop_token call_stop_token();

// The answer of a call whose caller went before its work began: status 1
// (CANCELLED). Nobody reads it; the framework has told the caller already.
inline Status caller_gone() { return Status{1, "the caller went away before the work began", {}}; }

}  // namespace rpc
