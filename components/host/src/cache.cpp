#include "host/cache.hpp"

#include "host/cfg.hpp"
#include "runtime/runtime.hpp"

namespace host::cache {

namespace detail {

bool SenderState::send(DownloadCacheMessage msg) {
  // Take a ticket so that callers waiting for room get in first come, first served.
  std::unique_lock lock(mu_);
  std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
  lock.unlock();
  bool accepted = !queue_->push(std::move(msg)).has_value();
  lock.lock();
  ++serving_;
  turn_.notify_all();
  return accepted;
}

}  // namespace detail

std::pair<DownloadCache, Receiver> DownloadCache::channel(std::size_t capacity) {
  auto q = std::make_shared<Queue>(capacity);
  return {DownloadCache(std::make_shared<detail::SenderState>(q)), Receiver(q)};
}

runtime::Result<DownloadCache, HostError> DownloadCache::new_(const cfg::HostConfig& config) {
  auto [handle, receiver] = channel(kQueueCapacity);
  auto actor = DownloadCacheActor::new_(config, std::move(receiver));
  if (!actor) return runtime::err(std::move(actor).error());
  // std::function needs a copyable callable; the actor moves in through a shared_ptr.
  auto owned = std::make_shared<DownloadCacheActor>(std::move(actor).value());
  runtime::spawn([owned]() mutable {
    DownloadCacheActor a = std::move(*owned);
    owned.reset();
    std::move(a).run();
  });
  return handle;
}

PendingEntry DownloadCache::request(const std::string& subdir, const std::string& resource) const {
  auto [tx, rx] = runtime::oneshot<Entry>();
  // A closed queue drops the message and with it the reply sender.
  sender->send(DownloadCacheMessage{subdir, resource, std::move(tx)});
  return PendingEntry(std::move(rx));
}

runtime::Result<Entry, HostError> PendingEntry::wait_entry() {
  auto answer = rx_.wait();
  if (!answer) return runtime::err(HostError::core(kActorKilled));
  return std::move(*answer);
}

runtime::Result<Reply, HostError> PendingEntry::wait() {
  auto answer = wait_entry();
  if (!answer) return runtime::err(std::move(answer).error());
  return std::move(answer->path);
}

runtime::Result<Reply, HostError> DownloadCache::get_entry(const std::string& subdir,
                                                           const std::string& resource) const {
  return request(subdir, resource).wait();
}

runtime::Result<Entry, HostError> DownloadCache::get_entry_with_reason(const std::string& subdir,
                                                                       const std::string& resource) const {
  return request(subdir, resource).wait_entry();
}

runtime::Result<DownloadCacheActor, HostError> DownloadCacheActor::new_(const cfg::HostConfig& config,
                                                                        Receiver receiver) {
  auto cache = fetchstash::Cache::builder().dir(config.cache_dir).build();
  if (!cache) {
    const auto& e = cache.error();
    return runtime::err(HostError::core("cannot build the download cache: " + e.to_string() + " [" +
                                        e.debug() + "]"));
  }
  return DownloadCacheActor(std::move(cache).value(), std::move(receiver));
}

void DownloadCacheActor::run() && {
  while (auto msg = receiver.recv()) {
    handle_message(std::move(*msg));
  }
}

void DownloadCacheActor::handle_message(DownloadCacheMessage msg) {
  fetchstash::Options options = fetchstash::Options::with_subdir(msg.subdir);
  Entry reply;
  // Any failure becomes "nothing" with its reason; the next request starts afresh.
  try {
    auto r = cache.fetchstash_with_options(msg.resource, options);
    if (r) {
      reply.path = std::move(r).value();
    } else {
      reply.reason = r.error().reason();
    }
  } catch (const std::exception& e) {
    reply = Entry{std::nullopt, std::string("internal error of the download cache: ") + e.what()};
  }
  msg.reply.send(std::move(reply));
}

}  // namespace host::cache

namespace host::cfg {

runtime::Result<World, HostError> World::default_() {
  auto config = HostConfig::default_();
  if (!config) return runtime::err(std::move(config).error());
  auto cache = cache::DownloadCache::new_(*config);
  if (!cache) return runtime::err(std::move(cache).error());
  return World{std::move(cache).value()};
}

}  // namespace host::cfg
