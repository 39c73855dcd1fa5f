#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

using namespace std::chrono_literals;

TEST(Pool, BlockingTasksNeverStarveEachOther) {
  // More tasks than cores, each waiting for all others: only a pool that
  // grows while every worker is busy lets them all arrive.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) * 3 + 5;
  std::latch all_running(n);
  std::latch done(n);
  for (int i = 0; i < n; ++i) {
    runtime::spawn([&] {
      all_running.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();
  EXPECT_GE(runtime::pool_stats().workers, static_cast<std::size_t>(n));
}

TEST(Pool, ThrowingTaskDoesNotKillTheWorkerOrOthers) {
  runtime::spawn([] { throw std::runtime_error("boom"); });
  auto [tx, rx] = runtime::oneshot<int>();
  runtime::spawn([tx = std::make_shared<runtime::OneShotSender<int>>(std::move(tx))] { tx->send(7); });
  EXPECT_EQ(rx.wait(), 7);
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  runtime::BoundedQueue<int> q(2);
  EXPECT_FALSE(q.push(1));
  EXPECT_FALSE(q.push(2));
  EXPECT_EQ(q.try_push(3), 3);  // full: handed back

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_FALSE(q.push(3));
    pushed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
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
  runtime::Result<std::string, std::string> same = runtime::err(std::string("e"));
  EXPECT_FALSE(same.ok());
  runtime::Result<void, std::string> v;
  EXPECT_TRUE(v.ok());
  runtime::Result<void, std::string> verr = runtime::err(std::string("x"));
  EXPECT_EQ(verr.error(), "x");
}
