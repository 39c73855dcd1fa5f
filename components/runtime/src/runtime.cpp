#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

// Workers above this count leave after a while without work; the base set
// stays for the life of the process.
std::size_t base_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}
constexpr auto kIdleExit = std::chrono::seconds(10);

class Pool {
 public:
  static Pool& global() {
    // Never destroyed: detached tasks may still run while the process exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  void spawn(Task task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ > tasks_.size() - 1) {
      cv_.notify_one();
      return;
    }
    // Every worker is busy (or already claimed by a queued task): grow.
    ++workers_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

  PoolStats stats() {
    std::lock_guard lock(mu_);
    return PoolStats{workers_, idle_, tasks_.size()};
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, kIdleExit, [&] { return !tasks_.empty(); });
        --idle_;
        if (!woke && workers_ > base_workers()) {
          --workers_;
          return;
        }
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run(task);
      task = nullptr;  // drop captures outside the lock
      lock.lock();
    }
  }

  static void run(Task& task) {
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed with an unknown exception\n");
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace

void spawn(Task task) { Pool::global().spawn(std::move(task)); }

PoolStats pool_stats() { return Pool::global().stats(); }

}  // namespace runtime
