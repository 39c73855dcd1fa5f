// The test hub against the real download cache and a raw HTTP client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "fetchstash/cache.hpp"
#include "fetchstash/utils.hpp"
#include "test_hub/hub.hpp"

// Declared here because posix_spawn in the program test passes the test's own environment on to
// the spawned hub.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Makes a fresh, uniquely named directory under the system temp folder and removes it with
// everything inside when destroyed, so a test's hub root, cache and stray files go away together.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "test-hub-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, which is why the string's writable buffer is passed;
    // the returned name becomes the path.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, flushed and closed at the end of this statement; trunc makes a
  // rewrite replace the old bytes, which the changed-file test relies on.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file as bytes; the empty braces are the default end iterator, and the extra
  // parentheses keep this from parsing as a function declaration.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fixed seed gives the same content on every run, so a failure repeats; each char keeps the low
// eight bits of one 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A status of 0 with no headers means the connect failed or the answer had no blank line ending
// its head.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection, read to the end (the hub closes it).
RawAnswer raw_request(int port, const std::string& method, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  RawAnswer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  // Connection: close lets the loop below read until the peer closes instead of parsing
  // Content-Length, which is also how a HEAD answer comes back with an empty body while still
  // carrying its length header.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The head ends at the first blank line; everything after it, up to the close, is the body.
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  std::string head = all.substr(0, end);
  a.body = all.substr(end + 4);
  // The code starts at offset 9, just past "HTTP/1.1 ", so "HTTP/1.1 302 Found" gives 302.
  a.status = std::atoi(head.c_str() + 9);
  std::size_t pos = head.find("\r\n");
  // Walks the header lines from the first CRLF; each pass takes the text up to the next CRLF, or
  // to the end of head for the last line, since head stops before the final CRLF.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t e = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, e == std::string::npos ? std::string::npos : e - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are lower-cased so lookups such as headers["etag"] match whatever case the hub
      // sends; the value starts two past the colon, assuming one space, and a repeated header
      // keeps its last value.
      a.headers[name] = line.substr(colon + 2);
    }
    pos = e;
  }
  return a;
}

fetchstash::Cache cache_at(const fs::path& dir) {
  // A short max_backoff and no progress bar keep the cache quick and quiet; value() assumes the
  // build succeeds.
  return fetchstash::Cache::builder().dir(dir).max_backoff(10).progress_bar(std::nullopt).build().value();
}

class HubTest : public ::testing::Test {
 protected:
  // Every test gets its own hub over an empty root in its own TempDir; files written after the
  // start are still served, as the tests below show.
  void SetUp() override {
    root_ = tmp_.path() / "hub";
    fs::create_directories(root_);
    auto hub = test_hub::Hub::start({root_});
    ASSERT_TRUE(hub.ok()) << hub.error();
    hub_ = std::move(hub).value();
  }

  // Formats each logged request as "METHOD target status", the form the expected lists use.
  std::vector<std::string> gets() const {
    std::vector<std::string> out;
    for (const auto& r : hub_->requests()) out.push_back(r.method + " " + r.target + " " + std::to_string(r.status));
    return out;
  }

  // Declared first so it is destroyed last: the hub goes down before its root is removed.
  TempDir tmp_;
  fs::path root_;
  std::unique_ptr<test_hub::Hub> hub_;
};

// Small files are answered directly and the weights through a redirect; a second round over the
// cleared log shows the cache reusing every file it already has.
TEST_F(HubTest, CacheFetchesSmallAndLargeFilesAndReusesThem) {
  const std::string config = R"({"d_model": 32})";
  // 3 << 20 bytes is 3 MiB.
  const std::string weights = random_bytes(3 << 20, 1);
  write_file(root_ / "facebook/bart-large-cnn/config.json", config);
  write_file(root_ / "facebook/bart-large-cnn/model.safetensors", weights);
  write_file(root_ / "datasets/me/nllb/tokenizer.json", "{}");
  auto cache = cache_at(tmp_.path() / "cache");
  const std::string base = hub_->url();
  struct Case {
    std::string url, key, content;
  };
  const std::vector<Case> cases = {
      {base + "/facebook/bart-large-cnn/resolve/main/config.json", "bart-cnn/config", config},
      {base + "/facebook/bart-large-cnn/raw/main/config.json", "bart-cnn/config-raw", config},
      {base + "/facebook/bart-large-cnn/resolve/main/model.safetensors", "bart-cnn/model", weights},
      {base + "/datasets/me/nllb/resolve/main/tokenizer.json", "nllb/vocab", "{}"},
  };
  // Keeps each cached path so the second round can check the cache hands back the same one.
  std::vector<fs::path> first;
  for (const auto& c : cases) {
    auto r = cache.fetchstash_with_options(c.url, fetchstash::Options::with_subdir(c.key));
    ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().to_string();
    EXPECT_EQ(read_file(*r), c.content) << c.url;
    first.push_back(*r);
  }
  // Clearing the log leaves only the second round's requests for the check below.
  hub_->clear_requests();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = cache.fetchstash_with_options(cases[i].url, fetchstash::Options::with_subdir(cases[i].key));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, first[i]) << "the same version is served from the cache";
  }
  // Only the version requests: the weights through their redirect, nothing downloaded again.
  EXPECT_EQ(gets(), (std::vector<std::string>{
                        "GET /facebook/bart-large-cnn/resolve/main/config.json 200",
                        "GET /facebook/bart-large-cnn/raw/main/config.json 200",
                        "GET /facebook/bart-large-cnn/resolve/main/model.safetensors 302",
                        "GET /cdn/facebook/bart-large-cnn/model.safetensors 200",
                        "GET /datasets/me/nllb/resolve/main/tokenizer.json 200",
                    }));
}

// Rewriting the file under the same subdirectory makes the next fetch land at a new path while the
// old path keeps the first bytes.
TEST_F(HubTest, ChangedFileIsFetchedAgainBesideTheOld) {
  const fs::path file = root_ / "t5-base/spiece.model";
  write_file(file, "version one");
  auto cache = cache_at(tmp_.path() / "cache");
  const std::string url = hub_->url() + "/t5-base/resolve/main/spiece.model";
  auto a = cache.fetchstash_with_options(url, fetchstash::Options::with_subdir("t5-base/spiece"));
  ASSERT_TRUE(a.ok());
  // Both the content and its length change, so the version the hub reports changes with them.
  write_file(file, "version two, longer");
  auto b = cache.fetchstash_with_options(url, fetchstash::Options::with_subdir("t5-base/spiece"));
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_file(*a), "version one");
  EXPECT_EQ(read_file(*b), "version two, longer");
}

// A 1000-byte .safetensors file is redirected while config-like files are answered directly, so
// the redirect here follows the kind of file rather than its size.
TEST_F(HubTest, HeadersOfTheAnswers) {
  const std::string config = "{\"a\": 1}\n";
  const std::string weights = random_bytes(1000, 2);
  write_file(root_ / "roberta-large/vocab.json", config);
  write_file(root_ / "roberta-large/model.safetensors", weights);

  auto small = raw_request(hub_->port(), "GET", "/roberta-large/resolve/main/vocab.json");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, config);
  EXPECT_EQ(small.headers["content-length"], std::to_string(config.size()));
  // The git blob id, as `git hash-object` gives it.
  EXPECT_EQ(small.headers["etag"], "\"cb5b2f69babc53f9145b45ad20b9a075d48717ef\"");
  // The commit is only checked for 40 characters, the length of a hex SHA-1.
  EXPECT_EQ(small.headers["x-repo-commit"].size(), 40u);

  // HEAD carries the same length and ETag as GET but no body.
  auto head = raw_request(hub_->port(), "HEAD", "/roberta-large/resolve/main/vocab.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(config.size()));
  EXPECT_EQ(head.headers["etag"], small.headers["etag"]);

  // The hash that the redirect, the /cdn answer and the pointer's sha256 oid all share.
  const std::string sha = fetchstash::hash_str(weights);
  auto redirect = raw_request(hub_->port(), "HEAD", "/roberta-large/resolve/main/model.safetensors");
  EXPECT_EQ(redirect.status, 302);
  // The redirect stays on this hub: /cdn/ plus the repository and the file, with no revision.
  EXPECT_EQ(redirect.headers["location"], "/cdn/roberta-large/model.safetensors");
  EXPECT_EQ(redirect.headers["x-linked-etag"], "\"" + sha + "\"");
  EXPECT_EQ(redirect.headers["x-linked-size"], "1000");
  auto cdn = raw_request(hub_->port(), "GET", "/cdn/roberta-large/model.safetensors");
  EXPECT_EQ(cdn.status, 200);
  EXPECT_EQ(cdn.body, weights);
  EXPECT_EQ(cdn.headers["etag"], "\"" + sha + "\"");

  // raw/ on a weights file gives its Git LFS pointer text, not the bytes.
  auto pointer = raw_request(hub_->port(), "GET", "/roberta-large/raw/main/model.safetensors");
  EXPECT_EQ(pointer.status, 200);
  EXPECT_EQ(pointer.body, "version https://git-lfs.github.com/spec/v1\noid sha256:" + sha + "\nsize 1000\n");
}

// Covers percent-decoding, a query string, a missing file against a missing repository, plain and
// encoded traversal, a broken escape, an extra path segment, an unknown verb and a wrong method.
TEST_F(HubTest, RefusalsAndEscapes) {
  write_file(root_ / "a/b/x y.txt", "spaced");
  // The secret sits one level above the hub root, where "../../../" from /a/b/resolve/main/ would
  // land; the last check makes sure no answer body ever holds it.
  write_file(tmp_.path() / "secret.txt", "secret");
  struct Case {
    const char* method;
    const char* target;
    int status;
    // A null code means the x-error-code header is not checked for that case.
    const char* error_code;
  };
  const Case cases[] = {
      {"GET", "/a/b/resolve/main/x%20y.txt", 200, nullptr},
      {"GET", "/a/b/resolve/main/x%20y.txt?download=true", 200, nullptr},
      {"GET", "/a/b/resolve/main/missing.txt", 404, "EntryNotFound"},
      {"GET", "/a/c/resolve/main/x%20y.txt", 401, "RepositoryNotFound"},
      {"GET", "/a/b/resolve/main/../../../secret.txt", 400, nullptr},
      {"GET", "/a/b/resolve/main/%2e%2e/%2e%2e/%2e%2e/secret.txt", 400, nullptr},
      {"GET", "/cdn/../secret.txt", 400, nullptr},
      {"GET", "/a/b/resolve/main/x%2", 400, nullptr},
      {"GET", "/a/b/c/resolve/main/x%20y.txt", 400, nullptr},
      {"GET", "/a/b/tree/main/x%20y.txt", 404, nullptr},
      {"POST", "/a/b/resolve/main/x%20y.txt", 405, nullptr},
  };
  for (const auto& c : cases) {
    auto a = raw_request(hub_->port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (c.error_code) {
      EXPECT_EQ(a.headers["x-error-code"], c.error_code) << c.target;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.body, "spaced") << c.target;
    }
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << c.target;
  }
}

// Four threads fetch one 24 MiB file into one cache at once; all four must end with the full
// content, and the hub must still answer afterwards.
TEST_F(HubTest, VersionRequestsThatDropTheBodyLeaveTheHubServing) {
  // Big enough that the answer is still being sent when the cache stops reading.
  const std::string weights = random_bytes(24 << 20, 3);
  write_file(root_ / "t5-base/model.safetensors", weights);
  auto cache = cache_at(tmp_.path() / "cache");
  const std::string url = hub_->url() + "/t5-base/resolve/main/model.safetensors";
  std::vector<std::thread> threads;
  // Atomic because the threads count concurrently.
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = cache.fetchstash_with_options(url, fetchstash::Options::with_subdir("t5-base/model"));
      if (r.ok() && read_file(*r) == weights) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  auto again = raw_request(hub_->port(), "HEAD", "/t5-base/resolve/main/model.safetensors");
  EXPECT_EQ(again.status, 302);
}

// A second stop must be harmless; after it the cache's fetch fails with HttpError rather than
// falling back to the copy it already holds.
TEST_F(HubTest, StoppedHubRefusesAndTheCacheFails) {
  write_file(root_ / "t5-base/config.json", "{}");
  const std::string url = hub_->url() + "/t5-base/resolve/main/config.json";
  auto cache = cache_at(tmp_.path() / "cache");
  ASSERT_TRUE(cache.fetchstash_with_options(url, fetchstash::Options::with_subdir("k")).ok());
  hub_->stop();
  hub_->stop();
  auto r = cache.fetchstash_with_options(url, fetchstash::Options::with_subdir("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), fetchstash::Error::Kind::HttpError);
}

// A paced hub sends the same bytes, no faster than its rate (a slow download for the
// screens' busy state), and a stop ends a download still being paced.
TEST(HubPace, BodiesComeAtTheRateAndAStopEndsThem) {
  TempDir tmp;
  const std::string content = random_bytes(300 * 1024, 7);
  write_file(tmp.path() / "acct/repo/config.json", content);  // answered directly, not redirected
  write_file(tmp.path() / "acct/repo/big.json", random_bytes(4 << 20, 8));
  test_hub::HubOptions options{tmp.path()};
  // 1 << 20 is 1 MiB per second.
  options.bytes_per_second = 1 << 20;
  auto hub = test_hub::Hub::start(options);
  ASSERT_TRUE(hub.ok()) << hub.error();

  const auto begun = std::chrono::steady_clock::now();
  const RawAnswer a = raw_request((*hub)->port(), "GET", "/acct/repo/resolve/main/config.json");
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(a.status, 200);
  // 300 KiB at 1 MiB/s is about 293 ms; the integer bound below is 300 * 1000 / 1024 = 292, less
  // 50, so 242 ms.
  EXPECT_EQ(a.body, content);
  // The last slice goes out once the bytes before it are due: 300 KiB less a twentieth of a second's.
  EXPECT_GE(took, std::chrono::milliseconds(300 * 1000 / 1024 - 50));

  // Four seconds' worth, stopped after a moment: the client sees the connection end early.
  std::thread slow([&] {
    // 4 MiB at 1 MiB/s would take about four seconds, so a stop soon after the start cuts the body
    // short.
    const RawAnswer b = raw_request((*hub)->port(), "GET", "/acct/repo/resolve/main/big.json");
    EXPECT_LT(b.body.size(), std::size_t{4} << 20);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the hub has logged the second request, so the stop comes while the big body is
  // being paced; the 30 s deadline keeps a stuck hub from hanging the test.
  while ((*hub)->requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (*hub)->stop();
  slow.join();
}

// LH_REF_MODELS_DIR names the reference models; the NLLB repository is laid out under datasets/
// while the LongT5 name is used as given.
TEST(HubLayout, FixturesAsTheRepositoriesTheServicesAskFor) {
  TempDir tmp;
  auto laid = test_hub::lay_out_fixtures(LH_REF_MODELS_DIR, tmp.path(), {"me/nllb", "someone/long-t5"});
  ASSERT_TRUE(laid.ok()) << laid.error();
  const char* files[] = {
      "datasets/me/nllb/tokenizer.json",
      "datasets/me/nllb/config.json",
      "datasets/me/nllb/model.safetensors",
      "datasets/me/nllb/sentencepiece.bpe.model",
      "roberta-large/vocab.json",
      "roberta-large/merges.txt",
      "facebook/bart-large-cnn/config.json",
      "facebook/bart-large-cnn/model.safetensors",
      "t5-base/spiece.model",
      "t5-base/model.safetensors",
      "someone/long-t5/spiece.model",
      "someone/long-t5/model.safetensors",
      "google/pegasus-cnn_dailymail/spiece.model",
      "google/pegasus-cnn_dailymail/model.safetensors",
      "microsoft/prophetnet-large-uncased-cnndm/prophetnet.tokenizer",
      "microsoft/prophetnet-large-uncased-cnndm/model.safetensors",
      "xlm-roberta-large-finetuned-conll03-english/sentencepiece.bpe.model",
      "xlm-roberta-large-finetuned-conll03-german/config.json",
      "xlm-roberta-large-finetuned-conll02-dutch/model.safetensors",
      "xlm-roberta-large-finetuned-conll02-spanish/model.safetensors",
  };
  for (const char* f : files) EXPECT_TRUE(fs::is_regular_file(tmp.path() / f)) << f;
  // t5-base is filled from the t5-base-tiny reference model.
  EXPECT_EQ(read_file(tmp.path() / "t5-base/spiece.model"),
            read_file(fs::path(LH_REF_MODELS_DIR) / "t5-base-tiny/spiece.model"));
  // Laying out again replaces what is there.
  EXPECT_TRUE(test_hub::lay_out_fixtures(LH_REF_MODELS_DIR, tmp.path(), {"me/nllb", "someone/long-t5"}).ok());
}

// Runs the built program with --fixtures, takes its address from the first line of its output,
// fetches one file, then sends SIGTERM and expects a clean exit.
TEST(HubProgram, ServesTheFixturesUntilTerminated) {
  TempDir tmp;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const std::string root = (tmp.path() / "hub").string();
  const char* argv[] = {LH_TEST_HUB_PROGRAM, "--root", root.c_str(), "--fixtures", LH_REF_MODELS_DIR, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Closing the parent's write end lets the read below see end of stream if the child exits before
  // printing.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  // atoi stops at the first non-digit, so only the port after the prefix is read.
  const int port = std::atoi(line.c_str() + std::strlen("http://127.0.0.1:"));
  auto a = raw_request(port, "GET", "/t5-base/resolve/main/config.json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, read_file(fs::path(LH_REF_MODELS_DIR) / "t5-base-tiny/config.json"));
  // SIGTERM is one of the signals main waits for with sigwait, after which it stops the hub and
  // returns 0.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
