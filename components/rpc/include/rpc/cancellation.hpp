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

// The answer of a call whose caller went before its work began. Its
// deadline passed: status 4 (DEADLINE_EXCEEDED) in the framework's words, as
// the caller's own timer says it (on a loaded machine that timer can fire
// after this answer has come, which the caller then reads). Else status 1
// (CANCELLED).
Status caller_gone_status();

}  // namespace rpc
