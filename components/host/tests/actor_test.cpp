// The download-cache actor against a real HTTP server on the loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "fetchstash/utils.hpp"
#include "host/cfg.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using host::cache::DownloadCache;
using host::cache::DownloadCacheActor;
using host::cache::Reply;
using nlohmann::json;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

json ok(const std::string& body, const std::string& etag) {
  return json{{"body", body}, {"headers", {{"ETag", etag}}}};
}

fetchstash::Cache test_cache(const fs::path& root) {
  return fetchstash::Cache::builder().dir(root).max_backoff(10).progress_bar(std::nullopt).build().value();
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms = 20000) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// An actor running on a thread of its own, so the test can see it end.
struct RunningActor {
  std::optional<DownloadCache> handle;
  std::shared_ptr<host::cache::Queue> queue;
  std::future<void> done;

  explicit RunningActor(const fs::path& root) : RunningActor(test_cache(root)) {}
  explicit RunningActor(fetchstash::Cache cache) {
    auto [h, rx] = DownloadCache::channel();
    handle.emplace(h);
    queue = rx.queue();
    auto actor = std::make_shared<DownloadCacheActor>(std::move(cache), std::move(rx));
    done = std::async(std::launch::async, [actor]() mutable {
      DownloadCacheActor a = std::move(*actor);
      actor.reset();
      std::move(a).run();
    });
  }
  ~RunningActor() {
    handle.reset();
    if (done.valid()) done.wait_for(std::chrono::seconds(30));
  }
};

}  // namespace

TEST(DownloadCacheActor, NineRequestsBehindASlowOneAnsweredInQueueOrder) {
  TestServer server;
  TempDir tmp;
  server.script("/slow.bin", json::array({ok("v", "\"s\""), json{{"body", "slow"}, {"hold", "slow"},
                                                                  {"headers", {{"ETag", "\"s\""}}}}}));
  for (int i = 1; i <= 9; ++i) {
    std::string p = "/f" + std::to_string(i);
    // The fourth is missing on the server: its failure must not disturb the fifth.
    if (i == 4) continue;
    server.script(p, json::array({ok("file " + std::to_string(i), "\"" + std::to_string(i) + "\"")}));
  }
  RunningActor actor(tmp.path() / "root");
  DownloadCache cache = *actor.handle;

  std::vector<std::optional<Reply>> answers(10);
  std::vector<std::thread> callers;
  std::atomic<int> finished{0};
  auto call = [&](int i, const std::string& path) {
    callers.emplace_back([&, i, path] {
      auto r = cache.get_entry("k/" + std::to_string(i), server.url(path));
      EXPECT_TRUE(r.ok());
      if (r.ok()) answers[i] = *r;
      ++finished;
    });
  };
  call(0, "/slow.bin");
  ASSERT_TRUE(server.wait_for_requests("/slow.bin", 2));  // the actor is now stuck in the download
  for (int i = 1; i <= 8; ++i) {
    call(i, "/f" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return actor.queue->size() == static_cast<std::size_t>(i); })) << i;
  }
  call(9, "/f9");  // finds the queue full and waits for room
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(actor.queue->size(), 8u);
  EXPECT_EQ(finished.load(), 0);

  server.release("slow");
  for (auto& t : callers) t.join();

  ASSERT_TRUE(answers[0] && *answers[0]);
  EXPECT_EQ(answers[0]->value().parent_path(), tmp.path() / "root" / "k" / "0");
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    if (i == 4) {
      EXPECT_FALSE(*answers[i]) << "a failed resolution answers nothing";
      continue;
    }
    ASSERT_TRUE(*answers[i]) << i;
    std::ifstream in(**answers[i]);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "file " + std::to_string(i));
  }
  // Resolutions never overlap and follow the queue: each file's requests come
  // after the previous file's.
  auto log = server.log();
  std::vector<std::string> order;
  for (const auto& p : log)
    if (p != "/slow.bin" && (order.empty() || order.back() != p)) order.push_back(p);
  EXPECT_EQ(order, (std::vector<std::string>{"/f1", "/f2", "/f3", "/f4", "/f5", "/f6", "/f7", "/f8", "/f9"}));
}

TEST(DownloadCacheActor, SameFileRequestedTwiceDownloadsOnce) {
  TestServer server;
  TempDir tmp;
  server.script("/m.bin", json::array({ok("model", "\"m\"")}));
  RunningActor actor(tmp.path() / "root");
  DownloadCache cache = *actor.handle;
  auto a = std::async(std::launch::async, [&] { return cache.get_entry("bart-cnn/model", server.url("/m.bin")); });
  auto b = std::async(std::launch::async, [&] { return cache.get_entry("bart-cnn/model", server.url("/m.bin")); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_TRUE(*ra && *rb);
  EXPECT_EQ(**ra, **rb);
  EXPECT_EQ(server.count("/m.bin"), 3u);  // two version requests, one download
}

TEST(DownloadCacheActor, RequestsIssuedTogetherAreServedInTheirOrder) {
  TestServer server;
  TempDir tmp;
  for (const char* p : {"/a", "/b", "/c", "/d"}) server.script(p, json::array({ok(p, "\"e\"")}));
  RunningActor actor(tmp.path() / "root");
  // All four are queued before the first answer is awaited.
  std::vector<host::cache::PendingEntry> pending;
  for (const char* p : {"/a", "/b", "/c", "/d"}) pending.push_back(actor.handle->request(&p[1], server.url(p)));
  for (auto& p : pending) {
    auto r = p.wait();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
  std::vector<std::string> order;
  for (const auto& p : server.log())
    if (order.empty() || order.back() != p) order.push_back(p);
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
}

TEST(DownloadCacheActor, LocalPaths) {
  TempDir tmp;
  fs::path file = tmp.path() / "weights.bin";
  std::ofstream(file) << "w";
  RunningActor actor(tmp.path() / "root");
  auto hit = actor.handle->get_entry("k", file.string());
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, Reply(file));
  auto miss = actor.handle->get_entry("k", (tmp.path() / "nope.bin").string());
  ASSERT_TRUE(miss.ok());
  EXPECT_EQ(*miss, Reply());
  EXPECT_FALSE(fs::exists(tmp.path() / "root" / "k"));
}

// A resource that cannot be had: get_entry answers nothing, as before; its
// sibling also says why, in the cache's own words and without the
// address's credentials.
TEST(DownloadCacheActor, FailuresCarryTheCachesReason) {
  TestServer server;
  TempDir tmp;
  server.script("/m.bin", json::array({ok("model", "\"m\"")}));
  const fs::path root = tmp.path() / "root";
  RunningActor actor(root);
  // A cached file whose record is damaged.
  ASSERT_TRUE(actor.handle->get_entry("damaged", server.url("/m.bin")).value().has_value());
  const std::string name = fetchstash::hash_str(server.url("/m.bin")) + "." + fetchstash::hash_str("\"m\"");
  const fs::path meta = root / "damaged" / (name + ".meta");
  std::ofstream(meta, std::ios::trunc) << "{\"resource\":";

  TestServer stopped;
  const std::string gone = "http://127.0.0.1:" + std::to_string(stopped.port()) + "/m.bin";
  stopped.stop();
  const std::string with_token = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/none.bin";
  struct Case {
    std::string key, resource;
    std::string reason;  // exactly, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"k", server.url("/none.bin"), "HTTP status client error (404 Not Found) for url (" + server.url("/none.bin") + ")"},
      {"k", with_token, "HTTP status client error (404 Not Found) for url (" + server.url("/none.bin") + ")"},
      {"k", gone, "error sending request for url (" + gone + "): ", true},
      {"damaged", server.url("/m.bin"), "Cache is corrupted (invalid meta at " + fetchstash::quoted(meta.string()) + ": ", true},
      {"k", (tmp.path() / "nope.bin").string(),
       "Treated resource as local file, but file does not exist (" + (tmp.path() / "nope.bin").string() + ")"},
  };
  for (const auto& c : cases) {
    auto entry = actor.handle->get_entry_with_reason(c.key, c.resource);
    ASSERT_TRUE(entry.ok()) << c.resource;
    EXPECT_FALSE(*entry) << c.resource;
    if (c.prefix) {
      EXPECT_EQ(entry->reason.rfind(c.reason, 0), 0u) << entry->reason;
    } else {
      EXPECT_EQ(entry->reason, c.reason);
    }
    auto plain = actor.handle->get_entry(c.key, c.resource);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, Reply()) << c.resource;
  }
  auto found = actor.handle->get_entry_with_reason("k", server.url("/m.bin"));
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(found->reason, "");
}

// A crash between the record's rename and the file's leaves a record whose
// file is missing: the actor answers nothing offline, as for a file never
// had, and online downloads the file again.
TEST(DownloadCacheActor, RecordWithoutItsFileIsNoHit) {
  TestServer server;
  TempDir tmp;
  server.script("/m.bin", json::array({ok("model", "\"m\"")}));
  const fs::path root = tmp.path() / "root";
  const std::string url = server.url("/m.bin");
  const fs::path path = test_cache(root).resource_to_filepath(url, "\"m\"", "k", std::nullopt);
  fs::create_directories(path.parent_path());
  std::ofstream(path.string() + ".lock");
  ASSERT_TRUE(fetchstash::Meta::new_(url, path, "\"m\"", std::nullopt).to_file().ok());

  {
    RunningActor offline(fetchstash::Cache::builder().dir(root).offline(true).progress_bar(std::nullopt).build().value());
    auto entry = offline.handle->get_entry_with_reason("k", url);
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(*entry) << entry->path->string();
    EXPECT_EQ(entry->reason, "Offline mode is enabled but no cached versions of resouce exist (" + url + ")");
  }
  EXPECT_EQ(server.count("/m.bin"), 0u);

  RunningActor online(root);
  auto hit = online.handle->get_entry("k", url);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, Reply(path));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "model");
  EXPECT_EQ(server.count("/m.bin"), 2u);
}

TEST(DownloadCacheActor, EndsAfterQueuedRequestsWhenEveryHandleIsDropped) {
  TestServer server;
  TempDir tmp;
  server.script("/slow.bin", json::array({ok("v", "\"s\""), json{{"body", "slow"}, {"hold", "slow"},
                                                                  {"headers", {{"ETag", "\"s\""}}}}}));
  for (int i = 1; i <= 3; ++i) server.script("/q" + std::to_string(i), json::array({ok("q", "\"q\"")}));
  RunningActor actor(tmp.path() / "root");

  std::vector<std::future<runtime::Result<Reply, host::HostError>>> calls;
  // Each caller holds its own handle; the test's handle goes before the answers come.
  auto start = [&](const std::string& path) {
    DownloadCache copy = *actor.handle;
    calls.push_back(std::async(std::launch::async, [copy, url = server.url(path)] { return copy.get_entry("k", url); }));
  };
  start("/slow.bin");
  ASSERT_TRUE(server.wait_for_requests("/slow.bin", 2));
  for (int i = 1; i <= 3; ++i) {
    start("/q" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return actor.queue->size() == static_cast<std::size_t>(i); }));
  }
  actor.handle.reset();
  EXPECT_EQ(actor.done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  server.release("slow");
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r) << "queued requests are still answered";
  }
  // The callers' copies are gone with their tasks: the queue closes and the actor ends.
  EXPECT_EQ(actor.done.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_TRUE(actor.queue->closed());
}

TEST(DownloadCache, ActorGoneAnswersKilled) {
  auto expect_killed = [](const runtime::Result<Reply, host::HostError>& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, host::HostError::Kind::Core);
    EXPECT_EQ(r.error().text(), "Actor task has been killed");
  };
  {
    // Gone before the request: the message cannot be queued.
    auto [handle, receiver] = DownloadCache::channel();
    { auto drop = std::move(receiver); }
    expect_killed(handle.get_entry("k", "/some/file"));
  }
  {
    // Gone while requests wait in the queue: they are answered, not left hanging.
    auto [handle, receiver] = DownloadCache::channel();
    auto queue = receiver.queue();
    std::vector<std::future<runtime::Result<Reply, host::HostError>>> calls;
    for (int i = 0; i < 3; ++i) {
      // Detached, so that a caller left hanging fails the test instead of blocking it.
      auto answer = std::make_shared<std::promise<runtime::Result<Reply, host::HostError>>>();
      calls.push_back(answer->get_future());
      std::thread([h = handle, answer] { answer->set_value(h.get_entry("k", "/some/file")); }).detach();
    }
    ASSERT_TRUE(wait_until([&] { return queue->size() == 3; }));
    { auto drop = std::move(receiver); }
    for (auto& c : calls) {
      ASSERT_EQ(c.wait_for(std::chrono::seconds(90)), std::future_status::ready);
      expect_killed(c.get());
    }
  }
}

TEST(World, DefaultStartsActorOnConfiguredRoot) {
  TempDir tmp;
  TestServer server;
  server.script("/vocab.txt", json::array({ok("a b c", "\"v\"")}));
  fs::path root = tmp.path() / "not yet" / "root";
  setenv("LEXICONHAVEN_CACHE", root.c_str(), 1);
  auto world = host::cfg::World::default_();
  unsetenv("LEXICONHAVEN_CACHE");
  ASSERT_TRUE(world.ok()) << world.error().debug();
  EXPECT_TRUE(fs::is_directory(root)) << "building the cache creates the root";

  host::cfg::World copy = *world;  // copies share the actor
  auto r = copy.cache.get_entry("nllb200-1_3b/vocab", server.url("/vocab.txt"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, root / "nllb200-1_3b" / "vocab" /
                     (fetchstash::hash_str(server.url("/vocab.txt")) + "." + fetchstash::hash_str("\"v\"")));
  auto gone = world->cache.get_entry("k", server.url("/missing"));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
}

TEST(World, DefaultFailsWhenRootCannotBeMade) {
  TempDir tmp;
  fs::path blocker = tmp.path() / "file";
  std::ofstream(blocker) << "x";
  setenv("LEXICONHAVEN_CACHE", (blocker / "root").c_str(), 1);
  auto world = host::cfg::World::default_();
  unsetenv("LEXICONHAVEN_CACHE");
  ASSERT_FALSE(world.ok());
  EXPECT_EQ(world.error().kind, host::HostError::Kind::Core);
  EXPECT_NE(world.error().text().find("IoError"), std::string::npos) << world.error().text();
}
