// Two processes resolving the same URL into one tree: one downloads, the
// other waits on the version's lock and then serves the finished file.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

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
