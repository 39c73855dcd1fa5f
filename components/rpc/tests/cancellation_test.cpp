// What an operation learns of its caller through rpc::caller_gone(), with
// real gRPC clients that give up in the ways a client can.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "raw_call.hpp"
#include "rpc/cancellation.hpp"
#include "rpc/server.hpp"

namespace {

using namespace std::chrono_literals;

// What the held calls saw, for the test to read.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<bool> gone;  // per held call: whether it saw its caller go
  std::vector<rpc::Status> answer;  // per held call: rpc::caller_gone_status() then
  // A held call answers only once the test lets it: an answer sent the
  // moment the deadline passes could reach a client whose own deadline timer
  // has not fired yet (a loaded machine), which would then take it.
  bool released = false;
};
Seen seen;

// One route, "/t.T/wait": for "hold", asks rpc::caller_gone() until it says
// yes (or a minute has passed), keeps whether it did and what
// rpc::caller_gone_status() says then, and answers whether it did once let
// go; "hold past the deadline" likewise, but first waits (a minute at most)
// for rpc::caller_gone_status() to name the deadline, as the caller's own
// cancel may come first; anything else is answered at once with what
// rpc::caller_gone() says now.
rpc::RawAnswer wait_route(const rpc::Server&, std::string_view message, rpc::Metadata) {
  auto answer = [](bool gone) { return rpc::RawAnswer{{}, gone ? "gone" : "here", {}}; };
  const bool past_deadline = message == "hold past the deadline";
  if (message != "hold" && !past_deadline) return answer(rpc::caller_gone());
  {
    std::lock_guard lock(seen.mu);
    ++seen.entered;
  }
  seen.cv.notify_all();
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool gone = false;
  while (!(gone = rpc::caller_gone()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  rpc::Status status = rpc::caller_gone_status();
  while (past_deadline && status.code != static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    status = rpc::caller_gone_status();
  }
  {
    std::unique_lock lock(seen.mu);
    seen.gone.push_back(gone);
    seen.answer.push_back(std::move(status));
    seen.cv.notify_all();
    seen.cv.wait_for(lock, 60s, [] { return seen.released; });
  }
  return answer(gone);
}

class Waiter final : public rpc::Server {
 public:
  std::string_view service_name() const override { return "t.T"; }
  std::span<const rpc::Route> routes() const override { return kRoutes; }

 private:
  static constexpr std::array<rpc::Route, 1> kRoutes = {
      rpc::Route{"/t.T/wait", [](std::string_view) { return std::optional<rpc::Status>(); }, &wait_route}};
};

class Cancellation : public testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(seen.mu);
      seen.entered = 0;
      seen.gone.clear();
      seen.answer.clear();
      seen.released = false;
    }
    host_.add(std::make_shared<Waiter>());
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = *port;
  }
  // The held calls answer now, before the host shuts down.
  void TearDown() override {
    {
      std::lock_guard lock(seen.mu);
      seen.released = true;
    }
    seen.cv.notify_all();
  }
  // Whether the held call saw its caller go, once it has looked.
  static std::optional<bool> held_saw_gone() {
    std::unique_lock lock(seen.mu);
    seen.cv.wait_for(lock, 60s, [] { return !seen.gone.empty(); });
    if (seen.gone.empty()) return std::nullopt;
    return seen.gone.front();
  }
  static rpc::Status held_answer() {
    std::lock_guard lock(seen.mu);
    return seen.answer.empty() ? rpc::Status{} : seen.answer.front();
  }
  rpc::ServerHost host_;
  int port_ = 0;
};

TEST_F(Cancellation, OutsideACallNobodyIsGone) {
  EXPECT_FALSE(rpc::caller_gone());
  EXPECT_EQ(rpc::caller_gone_status().code, static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(Cancellation, ACallerThatWaitsIsHere) {
  auto r = testing_rpc::raw_call(testing_rpc::test_channel(port_), "/t.T/wait", {"ask"});
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], "here");
}

TEST_F(Cancellation, ACallerWhoseDeadlinePassesIsGone) {
  auto r = testing_rpc::raw_call(testing_rpc::test_channel(port_), "/t.T/wait", {"hold past the deadline"}, {},
                                 GRPC_COMPRESS_NONE, std::chrono::milliseconds(200));
  EXPECT_EQ(r.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(held_saw_gone(), std::optional<bool>(true));
  // Once the deadline has passed, the answer for a caller gone says what the
  // caller's own timer says, should it arrive first.
  EXPECT_EQ(held_answer().code, static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(held_answer().message, r.message);
}

TEST_F(Cancellation, ACallerThatCancelsIsGone) {
  auto channel = testing_rpc::test_channel(port_);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  grpc::Slice slice(std::string("hold"));
  grpc::ByteBuffer request(&slice, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/t.T/wait", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  {
    std::unique_lock lock(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lock, 60s, [] { return seen.entered > 0; }));
  }
  ctx.TryCancel();
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(held_saw_gone(), std::optional<bool>(true));
  EXPECT_EQ(held_answer().code, static_cast<int>(grpc::StatusCode::CANCELLED));
}

}  // namespace
