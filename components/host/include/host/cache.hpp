#pragma once
// The download cache: one actor task owns the file cache and resolves
// requests from a bounded queue, one at a time, in queue order.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fetchstash/cache.hpp"
#include "host/config.hpp"
#include "host/error.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"

namespace host::cache {

inline constexpr std::size_t kQueueCapacity = 8;
inline constexpr const char* kActorKilled = "Actor task has been killed";

using Reply = std::optional<std::filesystem::path>;

// The actor's whole answer: the local path, or why the resource cannot be
// had (the cache's own reason, free of the address's credentials). It is
// tested like the optional path it holds.
struct Entry {
  Reply path;
  std::string reason;  // empty when there is a path

  explicit operator bool() const { return path.has_value(); }
  const std::filesystem::path& operator*() const { return *path; }
  const std::filesystem::path* operator->() const { return &*path; }
};

struct DownloadCacheMessage {
  std::string subdir;    // resource key, a subdirectory of the cache root
  std::string resource;  // URL on the model hub, or a local path
  runtime::OneShotSender<Entry> reply;
};

using Queue = runtime::BoundedQueue<DownloadCacheMessage>;

namespace detail {
// The sending side shared by every handle copy. Senders are admitted in the
// order they started waiting; the queue closes when the last copy goes.
class SenderState {
 public:
  explicit SenderState(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  ~SenderState() { queue_->close(); }
  // False when the queue is closed (the message is dropped).
  bool send(DownloadCacheMessage msg);
  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  std::shared_ptr<Queue> queue_;
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The receiving side. Dropping it closes the queue so senders stop waiting,
// and drops the messages still queued so that their callers hear that the
// actor is gone instead of waiting for an answer that never comes.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Queue> q) : queue_(std::move(q)) {}
  Receiver(Receiver&& o) noexcept : queue_(std::move(o.queue_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      queue_ = std::move(o.queue_);
    }
    return *this;
  }
  ~Receiver() { release(); }
  std::optional<DownloadCacheMessage> recv() { return queue_->pop(); }
  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  void release() {
    if (!queue_) return;
    queue_->close();
    while (queue_->pop()) {
    }
    queue_.reset();
  }
  std::shared_ptr<Queue> queue_;
};
}  // namespace detail

using Receiver = detail::Receiver;

// A request that has entered the queue and waits for its answer.
class PendingEntry {
 public:
  explicit PendingEntry(runtime::OneShotReceiver<Entry> rx) : rx_(std::move(rx)) {}
  // The path, nothing, or HostError::Core "Actor task has been killed".
  runtime::Result<Reply, HostError> wait();
  // The same, with the reason when there is no path.
  runtime::Result<Entry, HostError> wait_entry();

 private:
  runtime::OneShotReceiver<Entry> rx_;
};

// A cheap handle: copies share one queue to the actor.
class DownloadCache {
 public:
  // Makes the queue, builds the actor for the configured root and starts it
  // as a detached task on the runtime.
  static runtime::Result<DownloadCache, HostError> new_(const cfg::HostConfig& config);

  // The local path of `resource` under the key `subdir`; nothing when it
  // cannot be had; HostError::Core "Actor task has been killed" when the
  // actor is gone. Blocks the calling thread until answered.
  runtime::Result<Reply, HostError> get_entry(const std::string& subdir, const std::string& resource) const;
  // As get_entry, and when there is no path, why.
  runtime::Result<Entry, HostError> get_entry_with_reason(const std::string& subdir,
                                                          const std::string& resource) const;

  // The first half of get_entry: puts the request on the queue (waiting for
  // room) and returns at once, so that several requests issued one after
  // another reach the actor in that order and are answered while the caller
  // waits for them all.
  PendingEntry request(const std::string& subdir, const std::string& resource) const;

  // A queue of `capacity` and its two ends (for the actor and for tests).
  static std::pair<DownloadCache, Receiver> channel(std::size_t capacity = kQueueCapacity);

 private:
  explicit DownloadCache(std::shared_ptr<detail::SenderState> s) : sender(std::move(s)) {}
  std::shared_ptr<detail::SenderState> sender;
};

class DownloadCacheActor {
 public:
  static runtime::Result<DownloadCacheActor, HostError> new_(const cfg::HostConfig& config,
                                                             Receiver receiver);
  // For tests: an actor over a cache built elsewhere.
  DownloadCacheActor(fetchstash::Cache cache, Receiver receiver)
      : cache(std::move(cache)), receiver(std::move(receiver)) {}

  // Serves messages until the queue is closed and empty.
  void run() &&;
  void handle_message(DownloadCacheMessage msg);

  fetchstash::Cache cache;
  Receiver receiver;
};

}  // namespace host::cache
