/*
 * Tests the runtime pieces one at a time: the growing task pool, BoundedQueue, the one-shot
 * channel, Result and Stage. The Stage tests never rely on timing. eventually() polls a condition
 * up to a long deadline, Gate holds work on a stage thread until the test opens it, and Arrivals
 * queues callers in a known order. Each Stage test can then read back peak concurrency, start
 * order and which threads ran the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stage.hpp"

using namespace std::chrono_literals;

TEST(Pool, BlockingTasksNeverStarveEachOther) {
  // More tasks than cores, each waiting for all others: only a pool that
  // grows while every worker is busy lets them all arrive.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) * 3 + 5;
  // Every task waits here until all n have started, so none can finish unless the pool runs n
  // tasks at once.
  std::latch all_running(n);
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    runtime::spawn([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  // Holding n tasks at once needed at least n live workers.
  EXPECT_GE(runtime::pool_stats().workers, static_cast<std::size_t>(n));
}

TEST(Pool, ThrowingTaskDoesNotKillTheWorkerOrOthers) {
  runtime::spawn([] { throw std::runtime_error("boom"); });
  auto [tx, rx] = runtime::oneshot<int>();
  // The sender is move-only and std::function needs a copyable callable, so it travels inside a
  // shared_ptr.
  runtime::spawn([tx = std::make_shared<runtime::OneShotSender<int>>(std::move(tx))] { tx->send(7); });
  // The answer arriving shows the earlier throwing task neither took the pool down nor blocked
  // later tasks.
  EXPECT_EQ(rx.wait(), 7);
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  runtime::BoundedQueue<int> q(2);
  // nullopt from push means the item was taken.
  EXPECT_FALSE(q.push(1));
  EXPECT_FALSE(q.push(2));
  EXPECT_EQ(q.try_push(3), 3);  // full: handed back

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_FALSE(q.push(3));
    pushed = true;
  });
  // Long enough for the producer to reach the full queue and block there.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  // Popping frees a slot, which wakes the blocked producer.
  EXPECT_EQ(q.pop(), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());

  q.close();
  EXPECT_EQ(q.push(4), 4);  // closed: handed back
  EXPECT_EQ(q.pop(), 2);    // queued items survive close
  EXPECT_EQ(q.pop(), 3);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitingConsumers) {
  runtime::BoundedQueue<int> q(1);
  // Blocks on the empty queue until close wakes it with nullopt.
  std::thread consumer([&] { EXPECT_EQ(q.pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  q.close();
  consumer.join();
}

TEST(OneShot, AnswerAndClosedWithoutAnswerAreDistinct) {
  {
    auto [tx, rx] = runtime::oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("answer"); });
    EXPECT_EQ(rx.wait(), "answer");
    t.join();
  }
  {
    auto [tx, rx] = runtime::oneshot<std::string>();
    // The moved-to local dies at the end of the lambda, closing the sender without a value.
    std::thread t([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    EXPECT_EQ(rx.wait(), std::nullopt);
    t.join();
  }
  {
    auto [tx, rx] = runtime::oneshot<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));  // one shot only
    EXPECT_EQ(rx.wait(), 1);
  }
}

TEST(OneShot, SendToDroppedReceiverFails) {
  auto [tx, rx] = runtime::oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, WaitForTimesOut) {
  auto [tx, rx] = runtime::oneshot<int>();
  bool timed_out = false;
  EXPECT_EQ(rx.wait_for(10ms, &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  tx.send(3);
  // The value is already there, so this returns at once without a timeout.
  EXPECT_EQ(rx.wait_for(10ms, &timed_out), 3);
  EXPECT_FALSE(timed_out);
}

TEST(Result, ValueErrorAndVoid) {
  runtime::Result<int, std::string> ok = 5;
  runtime::Result<int, std::string> bad = runtime::err(std::string("no"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no");
  // T and E are one type here, yet err() still lands on the error side.
  runtime::Result<std::string, std::string> same = runtime::err(std::string("e"));
  EXPECT_FALSE(same.ok());
  runtime::Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  runtime::Result<void, std::string> verr = runtime::err(std::string("x"));
  EXPECT_EQ(verr.error(), "x");
}

namespace {

// Polls `cond` up to a generous deadline (a loaded machine is slow, never wrong).
bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate the test opens: work that waits at it holds its stage thread.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace

// Callers arrive one after another (each once the one before has its place),
// each running work that holds its thread until the gate opens.
struct Arrivals {
  std::mutex mu;
  std::vector<std::size_t> started;
  std::set<std::thread::id> ran_on, callers;
  std::size_t running = 0, most = 0;
  std::vector<std::thread> threads;

  // Each caller is started only after the stage counts the one before it, so caller i arrives
  // i-th. WaitersAreTakenInArrivalOrder needs this fixed order.
  void arrive(runtime::Stage& stage, Gate& gate, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        {
          std::lock_guard lock(mu);
          callers.insert(std::this_thread::get_id());
        }
        EXPECT_TRUE(stage.run([&, i] {
          {
            std::lock_guard lock(mu);
            started.push_back(i);
            ran_on.insert(std::this_thread::get_id());
            // most records the highest number of runs seen at the same moment.
            most = std::max(most, ++running);
          }
          gate.wait();
          std::lock_guard lock(mu);
          --running;
        }));
      });
      ASSERT_TRUE(eventually([&] {
        auto s = stage.stats();
        // Caller i has its place once i + 1 callers are either running or waiting.
        return s.running + s.waiting == i + 1;
      }));
    }
  }
  void join() {
    for (auto& t : threads) t.join();
  }
};

TEST(Stage, AtMostItsThreadsRunAtOnceOnItsOwnThreads) {
  constexpr std::size_t kThreads = 3, kCallers = 12;
  runtime::Stage stage(kThreads);
  Gate gate;
  Arrivals a;
  a.arrive(stage, gate, kCallers);
  ASSERT_TRUE(eventually([&] { return stage.stats().running == kThreads; }));
  // With 12 callers and 3 threads, 9 are left waiting.
  EXPECT_EQ(stage.stats().waiting, kCallers - kThreads);
  gate.release();
  a.join();
  EXPECT_EQ(a.started.size(), kCallers);
  EXPECT_EQ(a.most, kThreads);
  EXPECT_LE(a.ran_on.size(), kThreads);
  // Work must run only on stage threads, never on a caller's thread.
  for (const auto& id : a.ran_on) EXPECT_FALSE(a.callers.count(id)) << "work ran on a caller's thread";
  EXPECT_EQ(stage.stats().running + stage.stats().waiting, 0u);
}

TEST(Stage, WaitersAreTakenInArrivalOrder) {
  constexpr std::size_t kCallers = 10;
  // With a single thread, runs start strictly in queue order, so started must read 0 to 9.
  runtime::Stage stage(1);
  Gate gate;
  Arrivals a;
  a.arrive(stage, gate, kCallers);
  gate.release();
  a.join();
  std::vector<std::size_t> arrival(kCallers);
  for (std::size_t i = 0; i < kCallers; ++i) arrival[i] = i;
  EXPECT_EQ(a.started, arrival);
}

TEST(Stage, ACallerGoneWhileWaitingLeavesWithoutWaitingAndItsWorkNeverRuns) {
  runtime::Stage stage(1);
  Gate gate;
  std::atomic<int> first{0}, skipped{0}, third{0};
  // Occupies the only thread until the gate opens, so later callers must wait.
  std::thread holder([&] { stage.run([&] { ++first; gate.wait(); }); });
  ASSERT_TRUE(eventually([&] { return stage.stats().running == 1; }));

  std::atomic<bool> gone{false}, left{false};
  std::set<std::thread::id> asked_on;
  std::mutex asked_mu;
  bool ran = true;
  std::thread waiter([&] {
    ran = stage.run([&] { ++skipped; }, [&] {
      std::lock_guard lock(asked_mu);
      asked_on.insert(std::this_thread::get_id());
      return gone.load();
    });
    left = true;
  });
  const auto waiter_id = waiter.get_id();
  ASSERT_TRUE(eventually([&] { return stage.stats().waiting == 1; }));
  // Queued behind the waiter, so removing the waiter must leave this job in place.
  std::thread later([&] { EXPECT_TRUE(stage.run([&] { ++third; })); });
  ASSERT_TRUE(eventually([&] { return stage.stats().waiting == 2; }));

  // Gone while the stage is still busy: back without waiting for it.
  gone = true;
  // The waiter asks gone() at least every kLook, so it leaves while the holder is still running.
  ASSERT_TRUE(eventually([&] { return left.load(); }));
  waiter.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(stage.stats().waiting, 1u);
  // gone() may only ever have been asked on the waiter's own thread.
  EXPECT_EQ(asked_on, std::set<std::thread::id>{waiter_id}) << "asked on another thread than the caller's";

  gate.release();
  holder.join();
  later.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(skipped, 0);
  EXPECT_EQ(third, 1);

  // Gone before arriving: not even queued.
  EXPECT_FALSE(stage.run([&] { ++skipped; }, [] { return true; }));
  EXPECT_EQ(skipped, 0);
}

TEST(Stage, StartedWorkRunsToItsEndWhateverTheCaller) {
  runtime::Stage stage(1);
  std::atomic<bool> gone{false}, finished{false};
  EXPECT_TRUE(stage.run(
      [&] {
        gone = true;
        // Long enough for several kLook periods to pass while gone() reports true; once the work
        // is taken, run() waits for it to end.
        std::this_thread::sleep_for(3 * runtime::Stage::kLook);
        finished = true;
      },
      [&] { return gone.load(); }));
  EXPECT_TRUE(finished);
}

TEST(Stage, ValuesAndExceptionsComeBackToTheCaller) {
  runtime::Stage stage(2);
  EXPECT_EQ(stage.call([] { return std::string("from the stage"); }), std::optional<std::string>("from the stage"));
  // The exception thrown on the stage thread is rethrown on the caller's thread.
  EXPECT_THROW(stage.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The thread that threw serves the next caller.
  EXPECT_EQ(stage.call([] { return 4; }), 4);
  // gone() is already true on arrival, so nothing runs and call gives no value.
  EXPECT_EQ(stage.call([] { return 5; }, [] { return true; }), std::nullopt);
}
