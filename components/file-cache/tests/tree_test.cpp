// The cache tree against a real HTTP server on the loopback: private to its
// user whatever the umask, free of the hub address's credentials, put in
// place durably, and cleared of what interrupted downloads left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "fetchstash/cache.hpp"
#include "fetchstash/progress_bar.hpp"
#include "fetchstash/utils.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using fetchstash::Cache;
using fetchstash::Error;
using fetchstash::Options;
using nlohmann::json;
using testsupport::list_dir;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

json ok(const std::string& body, const std::string& etag) { return json{{"body", body}, {"headers", {{"ETag", etag}}}}; }

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Cache make(const fs::path& root, std::shared_ptr<const fetchstash::FileOps> ops = nullptr) {
  return Cache::builder().dir(root).max_backoff(10).progress_bar(std::nullopt).file_ops(std::move(ops)).build().value();
}

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

}  // namespace

// Folders 0700 and files 0600 whatever the file-creation mask: the root and
// the missing folders above it, the key's folders, the file, its record,
// its lock (and, in between, the temporaries).
TEST(PrivateTree, FoldersAndFilesForThisUserAloneWhateverTheUmask) {
  TestServer server;
  server.script("/m.bin", json::array({ok("weights", "\"v\"")}));
  const std::string url = server.url("/m.bin");
  for (mode_t mask : {022, 0, 077, 0277}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const fs::path root = tmp.path() / "missing" / "root";
    fs::path file;
    {
      Umask m(mask);
      auto cache = make(root);
      auto p = cache.fetchstash_with_options(url, Options::with_subdir("bart-cnn/model"));
      ASSERT_TRUE(p.ok()) << p.error().debug();
      file = *p;
    }
    for (const fs::path& dir : {tmp.path() / "missing", root, root / "bart-cnn", root / "bart-cnn" / "model"}) {
      EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    for (const char* suffix : {"", ".meta", ".lock"}) {
      fs::path f = file;
      f += suffix;
      EXPECT_EQ(mode_of(f), 0600u) << f;
    }
  }
}

// A tree made before it was private: the key's folders this user owns are
// narrowed at the next fetch; the root, which may be a folder the user
// chose and shares, keeps its mode; records written anew are 0600.
TEST(PrivateTree, OlderTreeNarrowedAtTheNextFetch) {
  TestServer server;
  const std::string url = server.url("/m.bin");
  server.script("/m.bin", json::array({ok("one", "\"1\""), ok("one", "\"1\""), ok("two", "\"2\"")}));
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path key = root / "t5-base" / "model";
  fs::create_directories(key);
  for (const fs::path& dir : {root, root / "t5-base", key}) fs::permissions(dir, static_cast<fs::perms>(0755));
  auto cache = make(root);
  ASSERT_TRUE(cache.fetchstash_with_options(url, Options::with_subdir("t5-base/model")).ok());
  EXPECT_EQ(mode_of(root), 0755u);
  EXPECT_EQ(mode_of(root / "t5-base"), 0700u);
  EXPECT_EQ(mode_of(key), 0700u);

  // A record of the old kind (0644) is replaced by a private one.
  const fs::path meta = cache.resource_to_filepath(url, "\"2\"", std::string("t5-base/model"), ".meta");
  write_file(meta, "old");
  fs::permissions(meta, static_cast<fs::perms>(0644));
  fs::permissions(key, static_cast<fs::perms>(0755));
  ASSERT_TRUE(cache.fetchstash_with_options(url, Options::with_subdir("t5-base/model")).ok());
  EXPECT_EQ(mode_of(meta), 0600u);
  EXPECT_EQ(mode_of(key), 0700u);
  EXPECT_NE(read_file(meta), "old");
}

// The credentials of an address ("user:token@") never reach the disk, a
// message or the progress display. The file names, hashes of the address
// as given, stay what they were, so an existing cache keeps working.
TEST(Credentials, NeverAtRestNorInMessages) {
  TestServer server;
  server.script("/m.bin", json::array({ok("weights", "\"v\"")}));
  const std::string secret = "hf_s3cretToken";
  const std::string bare = server.url("/m.bin");
  const std::string url = "http://reader:" + secret + "@" + bare.substr(std::string("http://").size());
  TempDir tmp;
  auto cache = make(tmp.path() / "root");
  auto p = cache.fetchstash_with_options(url, Options::with_subdir("k"));
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(p->filename().string(), fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"v\""));
  EXPECT_EQ(read_file(*p), "weights");
  auto meta = fetchstash::Meta::from_cache(*p);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->resource, bare);
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
    EXPECT_EQ(e.path().string().find(secret), std::string::npos) << e.path();
    if (e.is_regular_file()) EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
  }

  // Failures name the address without them.
  const std::string port = std::to_string(server.port());
  const std::string missing = "http://reader:" + secret + "@127.0.0.1:" + port + "/missing.bin";
  TestServer gone;
  const std::string unreachable = "http://reader:" + secret + "@127.0.0.1:" + std::to_string(gone.port()) + "/x";
  gone.stop();
  struct Case {
    std::string resource;
    std::string text;  // the start of the error's text
  };
  const Case cases[] = {
      {missing, "HTTP status client error (404 Not Found) for url (http://127.0.0.1:" + port + "/missing.bin)"},
      {unreachable, "error sending request for url (http://127.0.0.1:" + std::to_string(gone.port()) + "/x): "},
      {"http://reader:" + secret + "@[::1/x", "Unable to parse resource URL (http://[::1/x)"},
  };
  for (const auto& c : cases) {
    auto r = cache.fetchstash_with_options(c.resource, Options::with_subdir("k"));
    ASSERT_FALSE(r.ok()) << c.resource;
    EXPECT_EQ(r.error().to_string().rfind(c.text, 0), 0u) << r.error().to_string();
    for (const std::string& s : {r.error().to_string(), r.error().debug(), r.error().reason()}) {
      EXPECT_EQ(s.find(secret), std::string::npos) << s;
    }
  }

  std::FILE* f = std::tmpfile();
  { fetchstash::LightDownloadBar bar(url, 7, f); }
  std::rewind(f);
  char buf[512] = {0};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf), "Downloading " + bare + " [7 B]...");
}

TEST(Credentials, TakenOutOfAddressesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:tok@hub.example/a/resolve/main/x", "https://hub.example/a/resolve/main/x"},
      {"http://tok@h:8080", "http://h:8080"},
      {"http://a:b@c@h/x@y", "http://h/x@y"},  // the last "@" of the authority ends the user-info
      {"https://h/path@here?q=a@b#f@g", "https://h/path@here?q=a@b#f@g"},
      {"HTTPS://u:p@h/", "HTTPS://h/"},
      {"/local/a@b/file", "/local/a@b/file"},
      {"1http://u:p@h/", "1http://u:p@h/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fetchstash::utils::without_userinfo(in), out) << in;
}

namespace {

// Records the flushes and renames, naming files by their place in the tree
// and writing the six random characters of a temporary as "??????".
class RecordingOps : public fetchstash::FileOps {
 public:
  explicit RecordingOps(fs::path root) : root_(std::move(root)) {}
  int fsync(int fd) const override {
    char link[4096];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    std::string what = n > 0 ? name(std::string(link, static_cast<std::size_t>(n))) : "?";
    struct stat st;
    ::fstat(fd, &st);
    if (S_ISREG(st.st_mode)) what += " (" + std::to_string(st.st_size) + " bytes)";
    record("fsync " + what);
    return FileOps::fsync(fd);
  }
  int rename(const char* from, const char* to) const override {
    record("rename " + name(from) + " -> " + name(to));
    return FileOps::rename(from, to);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::string name(const std::string& path) const {
    static const std::regex random(R"(\.tmp[A-Za-z0-9]{6}-)");
    return std::regex_replace(fs::path(path).lexically_relative(root_).string(), random, ".tmp??????-");
  }
  void record(std::string s) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  fs::path root_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

}  // namespace

// The downloaded bytes and the record are each flushed before their rename,
// and the folder after it; the record is in place before the file.
TEST(DurableWrites, FlushedBeforeTheRenameAndTheFolderAfter) {
  TestServer server;
  server.script("/m.bin", json::array({ok("weights", "\"v\"")}));
  const std::string url = server.url("/m.bin");
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "root";
  auto ops = std::make_shared<RecordingOps>(root);
  auto cache = make(root, ops);
  auto p = cache.fetchstash_with_options(url, Options::with_subdir("k"));
  ASSERT_TRUE(p.ok()) << p.error().debug();
  const std::string name = "k/" + p->filename().string();
  const std::string meta_bytes = std::to_string(read_file(p->string() + ".meta").size());
  EXPECT_EQ(ops->calls(), (std::vector<std::string>{
                              "fsync k/.tmp??????-" + p->filename().string() + " (7 bytes)",
                              "fsync k/.tmp??????-" + p->filename().string() + ".meta (" + meta_bytes + " bytes)",
                              "rename k/.tmp??????-" + p->filename().string() + ".meta -> " + name + ".meta",
                              "fsync k",
                              "rename k/.tmp??????-" + p->filename().string() + " -> " + name,
                              "fsync k",
                          }));

  // Served from the disk: nothing is written.
  ops->clear();
  ASSERT_TRUE(cache.fetchstash_with_options(url, Options::with_subdir("k")).ok());
  EXPECT_TRUE(ops->calls().empty());
}

namespace {

// A flush that fails: the download fails with an I/O error and leaves no
// temporary and no file under the final name.
class FailingFlush : public fetchstash::FileOps {
 public:
  int fsync(int) const override {
    errno = EIO;
    return -1;
  }
};

}  // namespace

TEST(DurableWrites, FailedFlushLeavesNothing) {
  TestServer server;
  server.script("/m.bin", json::array({ok("weights", "\"v\"")}));
  TempDir tmp;
  auto cache = make(tmp.path() / "root", std::make_shared<FailingFlush>());
  auto p = cache.fetchstash_with_options(server.url("/m.bin"), Options::with_subdir("k"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), Error::Kind::IoError);
  EXPECT_EQ(p.error().reason(), "An IO error occurred (flushing download: Input/output error (os error 5))");
  const std::string name = fetchstash::hash_str(server.url("/m.bin")) + "." + fetchstash::hash_str("\"v\"");
  EXPECT_EQ(list_dir(tmp.path() / "root" / "k"), std::vector<std::string>{name + ".lock"});
}

// Under a version's lock its fetch removes the temporaries nobody can still
// be writing, and only those.
TEST(StaleTemporaries, RemovedUnderTheLockAtTheNextFetch) {
  TestServer server;
  server.script("/m.bin", json::array({ok("weights", "\"v\"")}));
  const std::string url = server.url("/m.bin");
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  auto cache = make(root);
  const fs::path dir = root / "k";
  fs::create_directories(dir);
  const std::string own = fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"v\"");
  const std::string free_version = fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"old\"");
  const std::string held_version = fetchstash::hash_str(url + "?other") + "." + fetchstash::hash_str("\"x\"");
  write_file(dir / (free_version + ".lock"), "");
  write_file(dir / (held_version + ".lock"), "");
  int held = ::open((dir / (held_version + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another download of that version is under way

  struct Case {
    std::string name;
    bool removed;
    bool old = false;    // last changed two days ago
    bool folder = false;
  };
  const Case cases[] = {
      {".tmpAAAAAA-" + own, true},                  // a download of this version, killed
      {".tmpBBBBBB-" + own + ".meta", true},        // its record, never renamed
      {".tmpCCCCCC-" + free_version, true},         // another version whose lock is free
      {".tmpDDDDDD-" + held_version, false},        // being written now
      {".tmpEEEEEE-" + held_version + ".meta", false},
      {".tmpFFFFFF-" + fetchstash::hash_str("gone") + ".x", true},  // its lock file is gone
      {".tmpGGGGGG", true, true},                   // unnamed, of an older cache, untouched for two days
      {".tmpHHHHHH", false},                        // unnamed and recent: perhaps written now
      {".tmpIIIIII", false, true, true},            // a folder (archive extraction's temporaries)
      {".tmpJJJ-" + own, false},                    // not a temporary's name
      {"notes.txt", false, true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directory(dir / c.name);
    } else {
      write_file(dir / c.name, "partial");
    }
    if (c.old) {
      struct utimbuf t{std::time(nullptr) - 2 * 24 * 3600, std::time(nullptr) - 2 * 24 * 3600};
      ASSERT_EQ(::utime((dir / c.name).c_str(), &t), 0);
    }
  }
  auto p = cache.fetchstash_with_options(url, Options::with_subdir("k"));
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(read_file(*p), "weights");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  ::close(held);

  // A cached version's fetch clears them as well.
  write_file(dir / (".tmpKKKKKK-" + own), "partial");
  ASSERT_TRUE(cache.fetchstash_with_options(url, Options::with_subdir("k")).ok());
  EXPECT_FALSE(fs::exists(dir / (".tmpKKKKKK-" + own)));
  EXPECT_FALSE(fs::exists(dir / (".tmpDDDDDD-" + held_version))) << "its lock is free now";
}
