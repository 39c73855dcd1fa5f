#pragma once
// The process-wide task runtime: a pool of worker threads created at first
// use. It grows whenever every worker is busy, so a task that blocks (on a
// lock, a socket, a long computation) never starves another task.
#include <cstddef>
#include <functional>

namespace runtime {

using Task = std::function<void()>;

// Starts a detached task on the shared pool. Nobody waits for it; an
// exception that escapes the task is reported on standard error and dropped.
void spawn(Task task);

// Diagnostics for tests and benchmarks.
struct PoolStats {
  std::size_t workers = 0;  // threads alive
  std::size_t idle = 0;     // threads waiting for work
  std::size_t queued = 0;   // tasks not yet picked up
};
PoolStats pool_stats();

}  // namespace runtime
