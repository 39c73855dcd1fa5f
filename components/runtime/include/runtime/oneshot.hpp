#pragma once
// A one-shot reply: one sender, one receiver, at most one value. A sender
// dropped without sending closes the channel, which the receiver tells apart
// from an answer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;      // sender gone (with or without a value)
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers the value; false when the receiver is gone (the value is dropped)
  // or a value was already sent.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->receiver_gone) return false;
    s_->value.emplace(std::move(value));
    s_->closed = true;
    s_->cv.notify_all();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_gone;
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->closed = true;
      s_->cv.notify_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }

  // Waits for the answer; nullopt means the sender closed without answering.
  std::optional<T> wait() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return take(lock);
  }

  // Like wait, but gives up after the timeout; timed_out tells why nothing came.
  std::optional<T> wait_for(std::chrono::milliseconds timeout, bool* timed_out = nullptr) {
    if (timed_out) *timed_out = false;
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    if (!s_->cv.wait_for(lock, timeout, [&] { return s_->closed; })) {
      if (timed_out) *timed_out = true;
      return std::nullopt;
    }
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace runtime
