// What an operation learns of its caller through rpc::call_stop_token(),
// with real gRPC clients that give up in the ways a client can.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "raw_call.hpp"
#include "rpc/cancellation.hpp"
#include "rpc/server.hpp"

namespace {

using namespace std::chrono_literals;

// One route, "/t.T/wait": answers at once with whether the caller is gone,
// or, for the message "hold", waits (up to a minute) for the caller to go and
// answers whether it went.
class Waiter final : public rpc::Server {
 public:
  std::string_view service_name() const override { return "t.T"; }
  bool has_route(std::string_view path) const override { return path == "/t.T/wait"; }
  rpc::RawAnswer call(std::string_view, std::string_view message, rpc::Metadata) const override {
    std::stop_token token = rpc::call_stop_token();
    if (message != "hold") return answer(token.stop_possible() && !token.stop_requested() ? "here" : "gone");
    {
      std::lock_guard lock(mu_);
      ++entered_;
    }
    cv_.notify_all();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, token, 60s, [] { return false; });
    const bool gone = token.stop_requested();
    {
      std::lock_guard seen(mu_);
      gone_.push_back(gone);
    }
    cv_.notify_all();
    return answer(gone ? "gone" : "here");
  }

  void wait_entered(int n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  // Whether the held call saw its caller go, once it has looked.
  std::optional<bool> held_saw_gone(std::size_t i) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return gone_.size() > i; });
    if (gone_.size() <= i) return std::nullopt;
    return gone_[i];
  }

 private:
  static rpc::RawAnswer answer(std::string text) { return rpc::RawAnswer{{}, std::move(text), {}}; }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  mutable std::vector<bool> gone_;
};

class Cancellation : public testing::Test {
 protected:
  void SetUp() override {
    host_.add(waiter_);
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = *port;
  }
  std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>();
  rpc::ServerHost host_;
  int port_ = 0;
};

TEST_F(Cancellation, OutsideACallTheTokenNeverStops) { EXPECT_FALSE(rpc::call_stop_token().stop_possible()); }

TEST_F(Cancellation, ACallerThatWaitsIsHere) {
  auto r = testing_rpc::raw_call(testing_rpc::test_channel(port_), "/t.T/wait", {"ask"});
  ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], "here");
}

TEST_F(Cancellation, ACallerWhoseDeadlinePassesIsGone) {
  auto r = testing_rpc::raw_call(testing_rpc::test_channel(port_), "/t.T/wait", {"hold"}, {}, GRPC_COMPRESS_NONE,
                                 std::chrono::milliseconds(200));
  EXPECT_EQ(r.code, grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(waiter_->held_saw_gone(0), std::optional<bool>(true));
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
  waiter_->wait_entered(1);
  ctx.TryCancel();
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(waiter_->held_saw_gone(0), std::optional<bool>(true));
}

}  // namespace
