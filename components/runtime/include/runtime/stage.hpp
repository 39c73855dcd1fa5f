#pragma once
// A bounded stage: work handed to a fixed set of threads of its own, at most
// one run per thread at a time, the rest waiting in arrival order. Work that
// enters a library with state per calling thread (BLAS's buffer table, the
// allocator's arenas) then only ever meets these threads, however many
// callers there are.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

class Stage {
 public:
  // Starts `threads` threads (at least one), which live as long as the stage.
  explicit Stage(std::size_t threads);
  // Waits for the work already handed in; no run() may still be waiting.
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  std::size_t threads() const;

  // Runs `work` on one of the stage's threads once every earlier arrival has
  // been taken and a thread is free, and waits until it has ended. Gives false
  // without running it when `gone()` says, before its turn, that nobody wants
  // the work any more: it is asked on the caller's own thread as it arrives
  // and at least every kLook while it waits, and the caller is then back with
  // its place given up. Work once started runs to its end. An exception that
  // escapes `work` is rethrown here.
  bool run(const std::function<void()>& work, const std::function<bool()>& gone = {});

  // The same, with the value `f` returns; nothing when it was not run.
  template <class F>
  auto call(F&& f, const std::function<bool()>& gone = {}) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    run([&] { out.emplace(f()); }, gone);
    return out;
  }

  static constexpr std::chrono::milliseconds kLook{50};

  // For tests and benchmarks.
  struct Stats {
    std::size_t running = 0;  // runs under way
    std::size_t waiting = 0;  // callers waiting for their turn
  };
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
