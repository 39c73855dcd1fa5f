#pragma once
// Whether the caller of the call being served is still there.
#include "rpc/status.hpp"

namespace rpc {

// On the thread running a service operation that the server called: whether
// the call's caller has gone (it cancelled, its deadline passed, its
// connection closed), as far as the framework has told yet, so that work
// nobody waits for can be skipped. Cheap enough to ask every few
// milliseconds. Anywhere else (a direct call, a test) false.
bool caller_gone();

// The answer of a call whose caller went before its work began: status 1
// (CANCELLED). Nobody reads it; the framework has told the caller already.
inline Status caller_gone_status() { return Status{1, "the caller went away before the work began", {}}; }

}  // namespace rpc
