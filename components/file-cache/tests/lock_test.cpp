// Processes sharing one tree: one downloads while the other waits on the
// version's lock; a process killed in the middle of a download.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "fetchstash/cache.hpp"
#include "fetchstash/utils.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

struct Child {
  pid_t pid = 0;
  int out = -1;

  static Child start(const std::vector<std::string>& args) {
    Child c;
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    c.out = p[0];
    return c;
  }
  bool running() {
    int st;
    return waitpid(pid, &st, WNOHANG) == 0;
  }
  // Exit status and standard output.
  std::pair<int, std::string> finish() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    close(out);
    int st = 0;
    waitpid(pid, &st, 0);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, s};
  }
};

}  // namespace

TEST(TwoProcesses, SecondWaitsOnLockAndServesTheFile) {
  TestServer server;
  TempDir tmp;
  // Version request of A, A's download (held until released), then B's version request.
  server.script("/big.bin", json::array({
                                json{{"body", "x"}, {"headers", {{"ETag", "\"v\""}}}},
                                json{{"size", 3000000}, {"hold", "a"}, {"headers", {{"ETag", "\"v\""}}}},
                                json{{"body", "x"}, {"headers", {{"ETag", "\"v\""}}}},
                            }));
  const std::string root = (tmp.path() / "root").string();
  const std::string url = server.url("/big.bin");

  Child a = Child::start({FETCH_TOOL, root, url, "k"});
  ASSERT_TRUE(server.wait_for_requests("/big.bin", 2));  // A is downloading and holds the lock
  Child b = Child::start({FETCH_TOOL, root, url, "k"});
  ASSERT_TRUE(server.wait_for_requests("/big.bin", 3));  // B has the version and waits for the lock
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(b.running()) << "B must wait while A holds the lock";

  server.release("a");
  auto [code_a, path_a] = a.finish();
  auto [code_b, path_b] = b.finish();
  ASSERT_EQ(code_a, 0);
  ASSERT_EQ(code_b, 0);
  EXPECT_EQ(path_a, path_b);
  EXPECT_EQ(fs::file_size(path_a), 3000000u);
  EXPECT_EQ(server.count("/big.bin"), 3u) << "only one download";
  EXPECT_EQ(testsupport::list_dir(fs::path(path_a).parent_path()).size(), 3u);  // file, .meta, .lock
}

// SIGKILL in the middle of a download: the process gets no chance to clean
// up, yet what it leaves is never taken for the file; the next run
// downloads the file whole and removes what the killed one left.
TEST(KilledProcess, NextRunDownloadsTheWholeFile) {
  TestServer server;
  TempDir tmp;
  constexpr std::size_t kSize = 3000000, kSentBeforeKill = 1000000;
  const json tag = {{"ETag", "\"v\""}};
  server.script("/m.bin", json::array({
                              json{{"body", "x"}, {"headers", tag}},
                              json{{"size", kSize}, {"pause", "killed"}, {"pause_at", kSentBeforeKill}, {"headers", tag}},
                              json{{"body", "x"}, {"headers", tag}},
                              json{{"size", kSize}, {"headers", tag}},
                          }));
  const fs::path root = tmp.path() / "root";
  const std::string url = server.url("/m.bin");
  const fs::path dir = root / "k";

  Child a = Child::start({FETCH_TOOL, root.string(), url, "k"});
  // Wait until the first part of the body has reached the temporary file.
  bool midway = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !midway && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& name : testsupport::list_dir(dir)) {
      if (name.rfind(".tmp", 0) == 0 && fs::file_size(dir / name, ec) == kSentBeforeKill) midway = true;
    }
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(midway) << "the download never got halfway";
  ASSERT_EQ(kill(a.pid, SIGKILL), 0);
  EXPECT_EQ(a.finish().first, -1);

  const std::string name = fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"v\"");
  EXPECT_FALSE(fs::exists(dir / name));
  EXPECT_FALSE(fs::exists(dir / (name + ".meta")));
  auto cache = fetchstash::Cache::builder().dir(root).progress_bar(std::nullopt).build().value();
  EXPECT_TRUE(cache.find_existing(url, std::string("k")).empty());

  Child b = Child::start({FETCH_TOOL, root.string(), url, "k"});
  auto [code, path] = b.finish();
  ASSERT_EQ(code, 0);
  EXPECT_EQ(path, (dir / name).string());
  EXPECT_EQ(server.count("/m.bin"), 4u) << "the second run downloads again";
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_EQ(bytes.size(), kSize);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kSize; ++i) wrong += static_cast<unsigned char>(bytes[i]) != i % 251;
  EXPECT_EQ(wrong, 0u);
  auto meta = fetchstash::Meta::from_cache(path);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->etag, std::optional<std::string>("\"v\""));
  // The killed run's temporary went with the next fetch of that version.
  EXPECT_EQ(testsupport::list_dir(dir), (std::vector<std::string>{name, name + ".lock", name + ".meta"}));
}
