// Resolutions against a real HTTP server on the loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fetchstash/archives.hpp"
#include "fetchstash/cache.hpp"
#include "fetchstash/progress_bar.hpp"
#include "fetchstash/utils.hpp"
#include "../src/http_client.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using fetchstash::Cache;
using fetchstash::Error;
using fetchstash::Meta;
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

bool has_temporary(const fs::path& dir) {
  for (const auto& n : list_dir(dir))
    if (n.rfind(".tmp", 0) == 0) return true;
  return false;
}

// A port on the loopback where nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

json ok(const std::string& body, std::optional<std::string> etag) {
  json r{{"body", body}};
  if (etag) r["headers"] = json{{"ETag", *etag}};
  return r;
}
json status(int s) { return json{{"status", s}, {"body", "error page"}}; }

class CacheTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp.path() / "root"; }
  Cache make(std::uint32_t backoff_ms = 20, std::chrono::seconds idle = fetchstash::kDefaultIdleTimeout) const {
    return Cache::builder()
        .dir(root())
        .max_backoff(backoff_ms)
        .idle_timeout(idle)
        .progress_bar(std::nullopt)
        .build()
        .value();
  }
  runtime::Result<fs::path, Error> fetch(const Cache& c, const std::string& url, const std::string& key = "m/model") {
    return c.fetchstash_with_options(url, Options::with_subdir(key));
  }

  TestServer server;
  TempDir tmp;
};

}  // namespace

TEST_F(CacheTest, DownloadWithEtagNamesFileAndWritesRecord) {
  server.script("/model.bin", json::array({ok("weights", "\"abc\"")}));
  auto cache = make();
  const std::string url = server.url("/model.bin");
  auto path = fetch(cache, url);
  ASSERT_TRUE(path.ok()) << path.error().debug();

  fs::path dir = root() / "m" / "model";
  const std::string name = fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"abc\"");
  EXPECT_EQ(*path, dir / name);
  EXPECT_EQ(read_file(*path), "weights");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{name, name + ".lock", name + ".meta"}));
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // One version request, one download.
  EXPECT_EQ(server.count("/model.bin"), 2u);

  std::string meta = read_file(dir / (name + ".meta"));
  std::string expected_start = "{\"resource\":" + json(url).dump() + ",\"resource_path\":" +
                               json((dir / name).string()).dump() + ",\"meta_path\":" +
                               json((dir / name).string() + ".meta").dump() +
                               R"(,"etag":"\"abc\"","expires":null,"creation_time":)";
  EXPECT_EQ(meta.rfind(expected_start, 0), 0u) << meta;
  EXPECT_EQ(meta.back(), '}');
  EXPECT_EQ(meta.find_first_of(" \n"), std::string::npos);
}

TEST_F(CacheTest, WithoutEtagStoredUnderUrlHashAndReused) {
  server.script("/vocab.json", json::array({ok("{}", std::nullopt)}));
  auto cache = make();
  const std::string url = server.url("/vocab.json");
  auto first = fetch(cache, url);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(*first, root() / "m" / "model" / fetchstash::hash_str(url));
  auto meta = Meta::from_cache(*first);
  ASSERT_TRUE(meta.ok());
  EXPECT_FALSE(meta->etag);

  auto second = fetch(cache, url);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(server.count("/vocab.json"), 3u);  // the second resolution only asks for the version
}

TEST_F(CacheTest, EtagThatIsNotVisibleAsciiCountsAsNone) {
  // Python sends the header value as Latin-1, so the client sees byte 0xE9.
  server.script("/x.bin", json::array({ok("x", "caf\u00e9")}));
  auto cache = make();
  auto p = fetch(cache, server.url("/x.bin"));
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(p->filename().string(), fetchstash::hash_str(server.url("/x.bin")));
}

TEST_F(CacheTest, SameEtagServedFromDiskWithoutDownload) {
  server.script("/model.bin", json::array({ok("v1", "W/\"1\"")}));
  auto cache = make();
  const std::string url = server.url("/model.bin");
  auto first = fetch(cache, url);
  ASSERT_TRUE(first.ok());
  auto before = Meta::from_cache(*first).value();

  // The server would now hand out other bytes under the same tag: the cache must not ask.
  server.script("/model.bin", json::array({ok("changed", "W/\"1\"")}));
  auto second = fetch(cache, url);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), "v1");
  EXPECT_EQ(Meta::from_cache(*second).value(), before);
  EXPECT_EQ(server.count("/model.bin"), 3u);
}

TEST_F(CacheTest, NewEtagDownloadsBesideOldVersion) {
  auto cache = make();
  const std::string url = server.url("/model.bin");
  server.script("/model.bin", json::array({ok("old", "\"1\"")}));
  auto first = fetch(cache, url);
  ASSERT_TRUE(first.ok());
  server.script("/model.bin", json::array({ok("new", "\"2\"")}));
  auto second = fetch(cache, url);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(*first), "old");
  EXPECT_EQ(read_file(*second), "new");
  auto versions = cache.find_existing(url, std::string("m/model"));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].resource_path, *second);
  EXPECT_EQ(versions[1].resource_path, *first);
}

struct RetryCase {
  const char* name;
  json responses;           // the answers in order: version request(s), then download(s)
  bool succeeds;
  std::size_t requests;     // how many GETs the server sees
  std::optional<long> status;  // the failing status
};

class Retries : public CacheTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, FollowTheRetryRule) {
  const auto& c = GetParam();
  server.script("/f.bin", c.responses);
  auto cache = make(/*backoff_ms=*/10);
  auto p = fetch(cache, server.url("/f.bin"));
  EXPECT_EQ(p.ok(), c.succeeds) << (p.ok() ? p->string() : p.error().debug());
  EXPECT_EQ(server.count("/f.bin"), c.requests);
  fs::path dir = root() / "m" / "model";
  EXPECT_FALSE(has_temporary(dir));
  if (c.succeeds) {
    EXPECT_EQ(read_file(*p), "body");
  } else {
    EXPECT_EQ(p.error().kind(), Error::Kind::HttpError);
    ASSERT_TRUE(p.error().http());
    EXPECT_EQ(p.error().http()->status, c.status);
    EXPECT_NE(p.error().to_string().find(std::to_string(*c.status)), std::string::npos);
    // Nothing but (maybe) the lock file: no resource file, no metadata.
    for (const auto& n : list_dir(dir)) EXPECT_TRUE(n.size() > 5 && n.substr(n.size() - 5) == ".lock") << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retries,
    ::testing::Values(
        RetryCase{"version_503_thrice_then_ok",
                  json::array({status(503), status(503), status(503), ok("x", "\"e\""), ok("body", "\"e\"")}),
                  true, 5, std::nullopt},
        RetryCase{"version_503_four_times", json::array({status(503), status(503), status(503), status(503),
                                                         ok("body", "\"e\"")}),
                  false, 4, 503},
        RetryCase{"version_502_and_504_retried",
                  json::array({status(502), status(504), ok("x", "\"e\""), ok("body", "\"e\"")}), true, 4,
                  std::nullopt},
        RetryCase{"version_404_at_once", json::array({status(404), ok("body", "\"e\"")}), false, 1, 404},
        RetryCase{"version_500_at_once", json::array({status(500), ok("body", "\"e\"")}), false, 1, 500},
        RetryCase{"version_403_at_once", json::array({status(403), ok("body", "\"e\"")}), false, 1, 403},
        RetryCase{"download_counted_afresh",
                  json::array({status(503), ok("x", "\"e\""), status(503), status(503), status(503),
                               ok("body", "\"e\"")}),
                  true, 6, std::nullopt},
        RetryCase{"download_503_four_times",
                  json::array({ok("x", "\"e\""), status(503), status(503), status(503), status(503),
                               ok("body", "\"e\"")}),
                  false, 5, 503},
        RetryCase{"download_404_at_once", json::array({ok("x", "\"e\""), status(404), ok("body", "\"e\"")}),
                  false, 2, 404}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RetryDelay, RangesAndCap) {
  TempDir tmp;
  auto cache = Cache::builder().dir(tmp.path()).build().value();
  ASSERT_EQ(cache.max_backoff(), 5000u);
  ASSERT_EQ(cache.max_retries(), 3u);
  struct Range {
    std::uint32_t n, lo, hi;
  };
  for (Range r : {Range{1, 1000, 1999}, Range{2, 2000, 2999}, Range{3, 4000, 4999}, Range{4, 5000, 5000},
                  Range{33, 5000, 5000}, Range{4000000000u, 5000, 5000}}) {
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      std::uint32_t d = cache.get_retry_delay(r.n);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, r.lo) << "n=" << r.n;
    EXPECT_LE(hi, r.hi) << "n=" << r.n;
    if (r.lo != r.hi) {
      EXPECT_GT(hi - lo, 800u) << "jitter spreads over the second, n=" << r.n;
    }
  }
  auto capped = Cache::builder().dir(tmp.path()).max_backoff(1500).build().value();
  for (int i = 0; i < 500; ++i) {
    auto d = capped.get_retry_delay(1);
    EXPECT_GE(d, 1000u);
    EXPECT_LE(d, 1500u);
  }
}

TEST_F(CacheTest, UnreachableServerFailsAtOnceEvenWhenCached) {
  auto other = std::make_unique<TestServer>();
  other->script("/m.bin", json::array({ok("cached", "\"e\"")}));
  auto cache = Cache::builder().dir(root()).progress_bar(std::nullopt).build().value();  // real delays
  const std::string url = other->url("/m.bin");
  ASSERT_TRUE(fetch(cache, url).ok());
  other.reset();  // connection refused from now on

  auto p = fetch(cache, url);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), Error::Kind::HttpError);
  // Not retriable: the cache gives up at once instead of sleeping before a retry.
  EXPECT_FALSE(p.error().is_retriable());

  auto q = fetch(cache, "http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().kind(), Error::Kind::HttpError);
  EXPECT_NE(q.error().to_string().find("127.0.0.1"), std::string::npos) << q.error().to_string();
}

TEST_F(CacheTest, RedirectsAreFollowed) {
  server.script("/old", json::array({json{{"status", 302}, {"location", "/older"}}}));
  server.script("/older", json::array({json{{"status", 307}, {"location", server.url("/new")}}}));
  server.script("/new", json::array({ok("moved", "\"r\"")}));
  auto cache = make();
  const std::string url = server.url("/old");
  auto p = fetch(cache, url);
  ASSERT_TRUE(p.ok()) << p.error().debug();
  EXPECT_EQ(read_file(*p), "moved");
  // Named after the URL asked for, with the final response's tag.
  EXPECT_EQ(p->filename().string(), fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"r\""));
  EXPECT_EQ(server.count("/new"), 2u);
}

// The version request wants only the final response's headers: a hub that
// closes or stalls after them must not fail or hold the resolution.
TEST_F(CacheTest, VersionRequestEndsAtTheHeaders) {
  struct Case {
    const char* name;
    const char* path;
    json version;  // the answer to the version request, behind a redirect
  };
  const json tag = {{"ETag", "\"h\""}};
  for (const Case& c : {
           Case{"closed after the headers", "/closed", json{{"size", 10}, {"truncate", 0}, {"headers", tag}}},
           Case{"stalled after the headers", "/stalled", json{{"size", 10}, {"pause", "never"}, {"headers", tag}}},
           Case{"chunked, stalled after the headers", "/chunked",
                json{{"size", 10}, {"chunked", true}, {"pause", "never"}, {"headers", tag}}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Behind a redirect, so the cut comes at the final response, not the first.
    const std::string url = server.url(c.path);
    const std::string final_path = std::string(c.path) + ".final";
    server.script(c.path, json::array({json{{"status", 302}, {"location", final_path}}}));
    server.script(final_path, json::array({c.version, ok("body", "\"other\"")}));
    // A short idle time-out only makes a regression fail fast; the cut must not rely on it.
    auto cache = Cache::builder().dir(dir.path()).max_backoff(10).idle_timeout(std::chrono::seconds(5))
                     .progress_bar(std::nullopt).build().value();
    auto p = cache.fetchstash_with_options(url, Options::with_subdir("k"));
    ASSERT_TRUE(p.ok()) << p.error().debug();
    EXPECT_EQ(p->filename().string(), fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"h\""));
    EXPECT_EQ(read_file(*p), "body");
    EXPECT_EQ(server.count(final_path), 2u) << "one version request and one download, no retry";
  }
}

struct StallCase {
  const char* name;
  json responses;  // version request(s), then download(s)
  bool succeeds;
  std::size_t requests;
  std::optional<long> status;  // failure by status; otherwise by time-out
};

class Stalls : public CacheTest, public ::testing::WithParamInterface<StallCase> {};

// A server that stops sending ends the request as timed out, which the retry
// rule retries; the resolution ends after its retries with that error.
TEST_P(Stalls, EndAsTimeOutsAndRetry) {
  const auto& c = GetParam();
  server.script("/s.bin", c.responses);
  auto cache = make(/*backoff_ms=*/10, /*idle=*/std::chrono::seconds(1));
  const std::string url = server.url("/s.bin");
  auto p = fetch(cache, url);
  EXPECT_EQ(server.count("/s.bin"), c.requests);
  fs::path dir = root() / "m" / "model";
  EXPECT_FALSE(has_temporary(dir));
  if (c.succeeds) {
    ASSERT_TRUE(p.ok()) << p.error().debug();
    EXPECT_EQ(fs::file_size(*p), 300000u);
    return;
  }
  ASSERT_FALSE(p.ok());
  ASSERT_EQ(p.error().kind(), Error::Kind::HttpError);
  ASSERT_TRUE(p.error().http());
  EXPECT_EQ(p.error().http()->status, c.status);
  EXPECT_EQ(p.error().http()->timed_out, !c.status);
  EXPECT_EQ(p.error().is_retriable(), !c.status || *c.status == 503);
  if (!c.status) {
    EXPECT_EQ(p.error().to_string().rfind("error sending request for url (" + url + "): ", 0), 0u)
        << p.error().to_string();
  }
  for (const auto& n : list_dir(dir)) EXPECT_TRUE(n.size() > 5 && n.substr(n.size() - 5) == ".lock") << n;
}

namespace {
const json kTag = {{"ETag", "\"s\""}};
json whole() { return json{{"size", 300000}, {"headers", kTag}}; }
json stalled(int at) { return json{{"size", 300000}, {"pause", "never"}, {"pause_at", at}, {"headers", kTag}}; }
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, Stalls,
    ::testing::Values(
        StallCase{"version_before_headers", json::array({json{{"hold", "never"}, {"body", "x"}}}), false, 4,
                  std::nullopt},
        StallCase{"download_after_headers_then_whole", json::array({ok("x", "\"s\""), stalled(0), whole()}), true, 3,
                  std::nullopt},
        StallCase{"download_mid_file_then_whole", json::array({ok("x", "\"s\""), stalled(100000), whole()}), true,
                  3, std::nullopt},
        // An error status ends the request at its headers, so a stalled error page is the status's failure.
        StallCase{"version_404_page_stalls",
                  json::array({json{{"status", 404}, {"size", 50}, {"pause", "never"}}}), false, 1, 404},
        StallCase{"download_503_page_stalls",
                  json::array({ok("x", "\"s\""), json{{"status", 503}, {"size", 50}, {"pause", "never"}}}), false,
                  5, 503}),
    [](const auto& info) { return std::string(info.param.name); });

// A body that ends before the announced length (or before the last chunk)
// fails the download at once and leaves nothing a later resolution could
// take for the file; the next resolution downloads it whole.
TEST_F(CacheTest, BodyCutShortLeavesNoFiles) {
  struct Case {
    const char* name;
    json cut;
  };
  const json tag = {{"ETag", "\"c\""}};
  for (const Case& c : {
           Case{"closed after the headers", json{{"size", 200000}, {"truncate", 0}, {"headers", tag}}},
           Case{"closed mid-file", json{{"size", 200000}, {"truncate", 70000}, {"headers", tag}}},
           Case{"chunked, closed mid-file",
                json{{"size", 200000}, {"truncate", 70000}, {"chunked", true}, {"headers", tag}}},
       }) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = "/cut/" + dir.path().filename().string();
    const std::string url = server.url(path);
    server.script(path, json::array({ok("x", "\"c\""), c.cut, ok("x", "\"c\""),
                                     json{{"size", 200000}, {"headers", tag}}}));
    auto cache = Cache::builder().dir(dir.path()).max_backoff(10).progress_bar(std::nullopt).build().value();
    auto p = cache.fetchstash_with_options(url, Options::with_subdir("k"));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().kind(), Error::Kind::HttpError);
    EXPECT_FALSE(p.error().is_retriable()) << p.error().to_string();
    EXPECT_EQ(server.count(path), 2u);
    const std::string name = fetchstash::hash_str(url) + "." + fetchstash::hash_str("\"c\"");
    EXPECT_EQ(list_dir(dir.path() / "k"), std::vector<std::string>{name + ".lock"});
    EXPECT_TRUE(cache.find_existing(url, std::string("k")).empty());

    auto again = cache.fetchstash_with_options(url, Options::with_subdir("k"));
    ASSERT_TRUE(again.ok()) << again.error().debug();
    EXPECT_EQ(fs::file_size(*again), 200000u);
    EXPECT_EQ(server.count(path), 4u);
  }
}

// Standard URL syntax takes a space and non-ASCII characters in a URL and
// sends them as upper-case percent escapes; escapes already present stay.
TEST_F(CacheTest, UrlsAreSentAsStandardSyntaxWritesThem) {
  struct Case {
    std::string written;  // after the origin, as the resource gives it
    std::string sent;     // the request target the server sees
  };
  for (const Case& c : {Case{"/a b.bin", "/a%20b.bin"}, Case{"/caf\u00e9.bin", "/caf%C3%A9.bin"},
                        Case{"/caf%c3%a9/x.bin", "/caf%c3%a9/x.bin"}, Case{"/q.bin?rev=a b\u00e9", "/q.bin?rev=a%20b%C3%A9"},
                        Case{"/f.bin#part one", "/f.bin"}}) {
    SCOPED_TRACE(c.written);
    server.script(c.sent, json::array({ok("bytes", "\"u\"")}));
    auto cache = make();
    const std::string resource = server.base() + c.written;
    auto p = fetch(cache, resource);
    ASSERT_TRUE(p.ok()) << p.error().debug();
    EXPECT_EQ(read_file(*p), "bytes");
    // Files are named after the resource text as given.
    EXPECT_EQ(p->filename().string(), fetchstash::hash_str(resource) + "." + fetchstash::hash_str("\"u\""));
    EXPECT_EQ(server.count(c.sent), 2u);
  }
  auto bad = fetch(make(), "http://127.0.0.1 x/m.bin");  // a space in the host is still no URL
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), Error::Kind::InvalidUrl);
}

TEST(ParseUrl, EscapesAllButTheHost) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : {Case{"http://u:p w@127.0.0.1/a b", "http://u:p%20w@127.0.0.1/a%20b"},
                        Case{"http://[::1]:8080/\u00e9?x=\u00e9#\u00e9", "http://[::1]:8080/%C3%A9?x=%C3%A9#%C3%A9"},
                        Case{"http://caf\u00e9.example/\u00e9", "http://caf\u00e9.example/%C3%A9"},
                        Case{"http://h/a/./b/../c d", "http://h/a/c%20d"},
                        Case{"http://h?a b", "http://h/?a%20b"},
                        Case{"http://h/%7e%C3%a9", "http://h/%7e%C3%a9"},
                        Case{"http://h/a\x7f", std::nullopt},
                        Case{"http://h/a\tb", std::nullopt}}) {
    EXPECT_EQ(fetchstash::HttpClient::parse_url(c.in), c.out) << c.in;
  }
}

TEST_F(CacheTest, ResourceWithoutMetadataIsReportedNotRepaired) {
  server.script("/m.bin", json::array({ok("x", "\"e\"")}));
  auto cache = make();
  auto p = fetch(cache, server.url("/m.bin"));
  ASSERT_TRUE(p.ok());
  fs::remove(Meta::meta_path_of(*p));
  auto again = fetch(cache, server.url("/m.bin"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), Error::Kind::CacheCorrupted);
  EXPECT_NE(again.error().to_string().find("missing meta at"), std::string::npos);
  EXPECT_TRUE(fs::exists(*p));
}

TEST_F(CacheTest, OfflineServesNewestCachedVersion) {
  auto online = make();
  const std::string url = server.url("/m.bin");
  server.script("/m.bin", json::array({ok("one", "\"1\"")}));
  ASSERT_TRUE(fetch(online, url).ok());
  server.script("/m.bin", json::array({ok("two", "\"2\"")}));
  auto newest = fetch(online, url);
  ASSERT_TRUE(newest.ok());
  std::size_t seen = server.count("/m.bin");

  auto offline = Cache::builder().dir(root()).offline(true).build().value();
  auto p = fetch(offline, url);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, *newest);
  EXPECT_EQ(server.count("/m.bin"), seen);

  auto none = fetch(offline, server.url("/never.bin"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "Offline mode is enabled but no cached versions of resouce exist (" + server.url("/never.bin") + ")");
}

namespace {

// What a crash between the record's rename and the file's leaves of a
// version: its lock, its record in place, its bytes still in a temporary.
fs::path leave_record_without_file(const Cache& cache, const std::string& url, const std::string& etag,
                                   const std::string& key, std::optional<std::uint64_t> lifetime) {
  const fs::path path = cache.resource_to_filepath(url, etag, key, std::nullopt);
  fs::create_directories(path.parent_path());
  write_file(path.string() + ".lock", "");
  write_file(path.parent_path() / (".tmpQwErTy-" + path.filename().string()), "new");
  EXPECT_TRUE(Meta::new_(url, path, etag, lifetime).to_file().ok());
  return path;
}

}  // namespace

// A record whose file is missing is no hit: online the file is downloaded
// again, offline the answer is the one for a file never had (or an older
// whole version), never the path of a file that does not exist.
TEST_F(CacheTest, RecordWithoutItsFileIsNoHit) {
  enum class Mode { Online, Fresh, Offline };
  struct Case {
    const char* name;
    Mode mode;
    bool older;  // a whole older version beside it
  };
  const Case cases[] = {
      {"online", Mode::Online, false},
      {"online_beside_older", Mode::Online, true},
      {"fresh_by_lifetime", Mode::Fresh, false},
      {"offline", Mode::Offline, false},
      {"offline_beside_older", Mode::Offline, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A lambda, so that a failed assertion ends this case only.
    [&] {
      const std::string key = std::string("k/") + c.name;
      const std::string url = server.url(std::string("/") + c.name + ".bin");
      const std::string route = std::string("/") + c.name + ".bin";
      std::optional<fs::path> older;
      if (c.older) {
        server.script(route, json::array({ok("old", "\"1\"")}));
        auto p = fetch(make(), url, key);
        ASSERT_TRUE(p.ok()) << p.error().debug();
        older = *p;
      }
      server.script(route, json::array({ok("new", "\"2\"")}));
      std::optional<std::uint64_t> lifetime;
      if (c.mode == Mode::Fresh) lifetime = 3600;
      auto cache = Cache::builder()
                       .dir(root())
                       .max_backoff(20)
                       .freshness_lifetime(lifetime)
                       .offline(c.mode == Mode::Offline)
                       .progress_bar(std::nullopt)
                       .build()
                       .value();
      const fs::path path = leave_record_without_file(cache, url, "\"2\"", key, lifetime);
      const auto before = list_dir(path.parent_path());
      const std::size_t seen = server.count(route);

      auto got = fetch(cache, url, key);
      if (c.mode != Mode::Offline) {
        ASSERT_TRUE(got.ok()) << got.error().debug();
        EXPECT_EQ(*got, path);
        EXPECT_EQ(read_file(*got), "new");
        EXPECT_EQ(server.count(route), seen + 2) << "a version request and a download";
        auto meta = Meta::from_cache(*got);
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta->etag, std::optional<std::string>("\"2\""));
        EXPECT_FALSE(has_temporary(path.parent_path()));
      } else if (older) {
        ASSERT_TRUE(got.ok()) << got.error().debug();
        EXPECT_EQ(*got, *older);
        EXPECT_EQ(read_file(*got), "old");
      } else {
        ASSERT_FALSE(got.ok()) << got->string();
        EXPECT_EQ(got.error().kind(), Error::Kind::NoCachedVersions);
        EXPECT_EQ(got.error().to_string(),
                  "Offline mode is enabled but no cached versions of resouce exist (" + url + ")");
      }
      if (c.mode == Mode::Offline) {
        EXPECT_EQ(server.count(route), seen) << "offline asks nobody";
        EXPECT_EQ(list_dir(path.parent_path()), before) << "offline changes nothing";
      }
    }();
  }
}

TEST_F(CacheTest, FreshVersionServedWithoutAsking) {
  server.script("/m.bin", json::array({ok("x", "\"1\"")}));
  auto cache = Cache::builder().dir(root()).freshness_lifetime(3600).progress_bar(std::nullopt).build().value();
  auto first = fetch(cache, server.url("/m.bin"));
  ASSERT_TRUE(first.ok());
  auto second = fetch(cache, server.url("/m.bin"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(server.count("/m.bin"), 2u);
}

TEST_F(CacheTest, RootWithBracketIsAPlainDirectory) {
  fs::path odd = tmp.path() / "ca[che]*?";
  auto cache = Cache::builder().dir(odd).max_backoff(10).progress_bar(std::nullopt).build().value();
  EXPECT_TRUE(fs::is_directory(odd));
  const std::string url = server.url("/m.bin");
  server.script("/m.bin", json::array({ok("one", "\"1\"")}));
  auto a = cache.fetchstash_with_options(url, Options::with_subdir("k[1]"));
  ASSERT_TRUE(a.ok()) << a.error().debug();
  server.script("/m.bin", json::array({ok("two", "\"2\"")}));
  auto b = cache.fetchstash_with_options(url, Options::with_subdir("k[1]"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->parent_path(), odd / "k[1]");
  auto versions = cache.find_existing(url, std::string("k[1]"));
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].resource_path, *b);
}

TEST_F(CacheTest, LocalPathRules) {
  auto cache = make();
  fs::path existing = tmp.path() / "local.bin";
  write_file(existing, "local");
  fs::path httpfoo = tmp.path() / "httpfoo.bin";
  write_file(httpfoo, "x");
  fs::create_directories(tmp.path() / "adir");
  write_file(tmp.path() / "HTTPS-notes.txt", "notes");

  struct Case {
    std::string resource;
    std::optional<Error::Kind> error;  // none: returned unchanged
  };
  const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/m.bin";
  std::vector<Case> cases = {
      {existing.string(), std::nullopt},
      {"httpfoo.bin", Error::Kind::InvalidUrl},  // remote by its first four letters, even though it exists
      {upper, Error::Kind::ResourceNotFound},    // upper-case scheme: a local path
      {"ftp://127.0.0.1/x", Error::Kind::ResourceNotFound},
      {(tmp.path() / "missing.bin").string(), Error::Kind::ResourceNotFound},
      {(tmp.path() / "adir").string(), Error::Kind::ResourceNotFound},
      {"http", Error::Kind::InvalidUrl},
      {"HTTPS-notes.txt", std::nullopt},  // exists, so it is served as a local file
  };
  fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  for (const auto& c : cases) {
    auto p = fetch(cache, c.resource);
    if (!c.error) {
      ASSERT_TRUE(p.ok()) << c.resource;
      EXPECT_EQ(p->string(), c.resource);
    } else {
      ASSERT_FALSE(p.ok()) << c.resource;
      EXPECT_EQ(p.error().kind(), *c.error) << c.resource << ": " << p.error().debug();
      if (*c.error == Error::Kind::ResourceNotFound) {
        EXPECT_EQ(p.error().to_string(),
                  "Treated resource as local file, but file does not exist (" + c.resource + ")");
      } else {
        EXPECT_EQ(p.error().to_string(), "Unable to parse resource URL (" + c.resource + ")");
      }
    }
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(server.log().empty());
  EXPECT_TRUE(list_dir(root()).empty()) << "local resolutions create nothing under the root";
}

TEST_F(CacheTest, UrlOfAnotherSchemeParsesThenFailsToFetch) {
  auto cache = make();
  struct Case {
    std::string resource;
    Error::Kind kind;
  };
  const std::string port = std::to_string(server.port());
  for (const Case& c : {Case{"httpfoo://127.0.0.1:" + port + "/m.bin", Error::Kind::HttpError},
                        Case{"httpx://127.0.0.1:" + port + "/m.bin", Error::Kind::HttpError},
                        Case{"http://127.0.0.1:99999/m.bin", Error::Kind::InvalidUrl},
                        Case{"http://[::1/m.bin", Error::Kind::InvalidUrl}}) {
    auto p = fetch(cache, c.resource);
    ASSERT_FALSE(p.ok()) << c.resource;
    EXPECT_EQ(p.error().kind(), c.kind) << c.resource << ": " << p.error().debug();
    EXPECT_FALSE(p.error().is_retriable()) << c.resource;
  }
  EXPECT_TRUE(server.log().empty());
}

TEST(TransportFailure, TimedOutKindsAreRetriable) {
  struct Case {
    CURLcode rc;
    long os_errno;
    bool retriable;
  };
  for (Case c : {Case{CURLE_OPERATION_TIMEDOUT, 0, true}, Case{CURLE_COULDNT_CONNECT, ETIMEDOUT, true},
                 Case{CURLE_RECV_ERROR, ETIMEDOUT, true}, Case{CURLE_COULDNT_CONNECT, ECONNREFUSED, false},
                 Case{CURLE_COULDNT_RESOLVE_HOST, 0, false}, Case{CURLE_RECV_ERROR, ECONNRESET, false},
                 Case{CURLE_PARTIAL_FILE, 0, false}}) {
    auto f = fetchstash::transport_failure("http://h/x", c.rc, c.os_errno, "detail");
    EXPECT_EQ(f.message, "error sending request for url (http://h/x): detail");
    EXPECT_FALSE(f.status);
    EXPECT_EQ(Error::http_error(f).is_retriable(), c.retriable) << c.rc << " " << c.os_errno;
  }
}

TEST(ErrorTexts, TextsDiagnosticsAndRetriable) {
  struct Case {
    Error e;
    std::string text, debug;
    bool retriable;
  };
  fetchstash::HttpFailure timeout{"operation timed out", std::nullopt, true};
  std::vector<Case> cases = {
      {Error::resource_not_found("a b"), "Treated resource as local file, but file does not exist (a b)",
       "ResourceNotFound(\"a b\")", false},
      {Error::invalid_url("httpx"), "Unable to parse resource URL (httpx)", "InvalidUrl(\"httpx\")", false},
      {Error::no_cached_versions("u"), "Offline mode is enabled but no cached versions of resouce exist (u)",
       "NoCachedVersions(\"u\")", false},
      {Error::cache_corrupted("m\"q"), "Cache is corrupted (m\"q)", "CacheCorrupted(\"m\\\"q\")", false},
      {Error::extraction_error("bad"), "Extracting archive failed (bad)", "ExtractionError(\"bad\")", false},
      {Error::io_error(std::make_error_code(std::errc::no_space_on_device)), "An IO error occurred",
       "IoError(No space left on device (os error 28))", false},
      {Error::http_error({"HTTP status server error (503) for url (u)", 503, false}),
       "HTTP status server error (503) for url (u)", "HttpError(HTTP status server error (503) for url (u))", true},
      {Error::http_error({"s", 502, false}), "s", "HttpError(s)", true},
      {Error::http_error({"s", 504, false}), "s", "HttpError(s)", true},
      {Error::http_error({"s", 500, false}), "s", "HttpError(s)", false},
      {Error::http_error({"s", 429, false}), "s", "HttpError(s)", false},
      {Error::http_error(timeout), "operation timed out", "HttpError(operation timed out)", true},
      {Error::http_error({"refused", std::nullopt, false}), "refused", "HttpError(refused)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.is_retriable(), c.retriable) << c.debug;
    // What a user is told: the text, which for an I/O failure alone says nothing.
    if (c.e.kind() != Error::Kind::IoError) EXPECT_EQ(c.e.reason(), c.text);
  }
  EXPECT_EQ(Error::io_error(std::make_error_code(std::errc::no_space_on_device), "writing metadata").reason(),
            "An IO error occurred (writing metadata: No space left on device (os error 28))");
  EXPECT_EQ(Error::io_error(std::make_error_code(std::errc::no_space_on_device)).reason(),
            "An IO error occurred (No space left on device (os error 28))");
}

// ---- archives (switched on by callers, never by the host) ----

class Extraction : public CacheTest {
 protected:
  void SetUp() override {
    src = tmp.path() / "src";
    fs::create_directories(src / "sub");
    write_file(src / "a.txt", "alpha");
    write_file(src / "sub" / "b.txt", "beta");
  }
  fs::path make_tar_gz() {
    fs::path out = tmp.path() / "bundle.tar.gz";
    std::string cmd = "tar -czf '" + out.string() + "' -C '" + src.string() + "' a.txt sub";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  fs::path make_zip(const std::string& name, const std::string& entries_py) {
    fs::path out = tmp.path() / name;
    std::string cmd = "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); " +
                      entries_py + "; z.close()\" '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  }
  fs::path src;
};

TEST_F(Extraction, LocalTarGzUnpacksBesideKeyOnce) {
  auto cache = make();
  fs::path archive = make_tar_gz();
  Options o = Options::with_subdir("k");
  o.extract = true;
  auto p = cache.fetchstash_with_options(archive.string(), o);
  ASSERT_TRUE(p.ok()) << p.error().debug();
  struct stat st;
  ASSERT_EQ(stat(archive.c_str(), &st), 0);
  EXPECT_EQ(*p, root() / "k" /
                    (fetchstash::hash_str(archive.string()) + "." +
                     fetchstash::hash_str(std::to_string(st.st_mtim.tv_sec)) + "-extracted"));
  EXPECT_EQ(read_file(*p / "a.txt"), "alpha");
  EXPECT_EQ(read_file(*p / "sub" / "b.txt"), "beta");
  // A second resolution leaves the unpacked directory untouched.
  write_file(*p / "a.txt", "edited");
  auto again = cache.fetchstash_with_options(archive.string(), o);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read_file(*again / "a.txt"), "edited");
  EXPECT_FALSE(has_temporary(root() / "k"));
}

TEST_F(Extraction, RemoteZipUnpacksBesideResourceFile) {
  fs::path archive = make_zip("pack.zip", "z.writestr('x/one.txt','1'); z.writestr('two.txt','22')");
  server.script("/pack.zip", json::array({json{{"file", archive.string()}, {"headers", {{"ETag", "\"z\""}}}}}));
  auto cache = make();
  Options o = Options::with_subdir("k");
  o.extract = true;
  auto p = cache.fetchstash_with_options(server.url("/pack.zip"), o);
  ASSERT_TRUE(p.ok()) << p.error().debug();
  fs::path resource = cache.resource_to_filepath(server.url("/pack.zip"), "\"z\"", std::string("k"), std::nullopt);
  EXPECT_EQ(*p, resource.parent_path() / (resource.filename().string() + "-extracted"));
  EXPECT_EQ(read_file(*p / "x" / "one.txt"), "1");
  EXPECT_EQ(read_file(*p / "two.txt"), "22");
}

TEST_F(Extraction, RefusesEntriesOutsideTargetAndCleansUp) {
  fs::path archive = make_zip("evil.zip", "z.writestr('ok.txt','fine'); z.writestr('../escaped.txt','bad')");
  auto cache = make();
  Options o = Options::with_subdir("k");
  o.extract = true;
  auto p = cache.fetchstash_with_options(archive.string(), o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), Error::Kind::ExtractionError);
  EXPECT_FALSE(fs::exists(root() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(root() / "k" / ".." / "escaped.txt"));
  EXPECT_FALSE(has_temporary(root() / "k"));
}

TEST_F(Extraction, DamagedZipAndUnknownFormat) {
  auto cache = make();
  fs::path bad = tmp.path() / "bad.zip";
  write_file(bad, "this is not a zip archive at all");
  Options o;
  o.extract = true;
  auto p = cache.fetchstash_with_options(bad.string(), o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), Error::Kind::ExtractionError);
  EXPECT_FALSE(has_temporary(root()));

  fs::path plain = tmp.path() / "data.bin";
  write_file(plain, "x");
  auto q = cache.fetchstash_with_options(plain.string(), o);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().to_string(), "Extracting archive failed (unsupported archive format)");

  EXPECT_EQ(fetchstash::parse_from_extension("a.tar.gz").value(), fetchstash::ArchiveFormat::TarGz);
  EXPECT_EQ(fetchstash::parse_from_extension(".zip").value(), fetchstash::ArchiveFormat::Zip);
  EXPECT_FALSE(fetchstash::parse_from_extension("a.ZIP").ok());
  EXPECT_FALSE(fetchstash::parse_from_extension("http://h/a.zip?x=1").ok());
  EXPECT_FALSE(fetchstash::parse_from_extension("tar.gz").ok());
}

// ---- progress displays ----

namespace {
std::string captured(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}
std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}
}  // namespace

TEST(ProgressDisplay, LightBarTexts) {
  std::FILE* f = std::tmpfile();
  {
    fetchstash::LightDownloadBar bar("http://h/m.bin", 1536, f);
    bar.tick(60'000'000);
    bar.tick(60'000'000);  // past 100 MB: one dot
    bar.tick(50'000'000);
    bar.finish();
  }
  std::string s = captured(f);
  EXPECT_EQ(s.rfind("Downloading http://h/m.bin [1.50 KiB]....", 0), 0u) << s;
  EXPECT_EQ(s.substr(std::string("Downloading http://h/m.bin [1.50 KiB]...").size()),
            ". ✓ Done! Finished in 0 seconds\n");
  std::fclose(f);

  f = std::tmpfile();
  fetchstash::LightDownloadBar bar("r", std::nullopt, f);
  EXPECT_EQ(captured(f), "Downloading r...");
  std::fclose(f);
}

TEST(ProgressDisplay, FullBarRedrawsOncePerMillionBytes) {
  std::FILE* f = std::tmpfile();
  fetchstash::FullDownloadBar bar(10'000'000, f, /*draw=*/true);
  for (int i = 0; i < 10'000'000 / 8192 + 1; ++i) bar.tick(8192);
  bar.finish();
  std::string s = captured(f);
  EXPECT_LE(bar.draws(), 1u + 10u + 1u);
  EXPECT_GE(bar.draws(), 10u);
  EXPECT_NE(s.find("Downloading"), std::string::npos);
  EXPECT_NE(s.find("[0%]"), std::string::npos);
  EXPECT_NE(s.find("[90%]"), std::string::npos);
  EXPECT_NE(s.find("Downloaded"), std::string::npos);
  EXPECT_NE(s.find("9.54 MiB"), std::string::npos);
  std::fclose(f);

  // Not a terminal: nothing at all.
  f = std::tmpfile();
  fetchstash::FullDownloadBar quiet(std::nullopt, f, /*draw=*/false);
  quiet.tick(5'000'000);
  quiet.finish();
  EXPECT_EQ(captured(f), "");
  std::fclose(f);
}

TEST(ProgressDisplay, SpinnerFramesMoveOnByTwo) {
  for (int i = 0; i < 13; ++i) {
    std::string cur = fetchstash::kSpinnerFrames[i];
    EXPECT_EQ(utf8_chars(cur), 20u);
    if (i + 1 < 13) {
      std::string next = fetchstash::kSpinnerFrames[i + 1];
      // Braille characters are three bytes each.
      EXPECT_EQ(cur.substr(6), next.substr(0, next.size() - 6)) << i;
    }
  }
}

TEST(ProgressDisplay, Units) {
  EXPECT_EQ(fetchstash::binary_bytes(0), "0 B");
  EXPECT_EQ(fetchstash::binary_bytes(1023), "1023 B");
  EXPECT_EQ(fetchstash::binary_bytes(1024), "1.00 KiB");
  EXPECT_EQ(fetchstash::binary_bytes(3ull << 30), "3.00 GiB");
  EXPECT_EQ(fetchstash::human_duration(std::chrono::seconds(1)), "1 second");
  EXPECT_EQ(fetchstash::human_duration(std::chrono::seconds(125)), "2 minutes");
}

TEST_F(CacheTest, DownloadWithLightBarReportsOnStderr) {
  server.script("/m.bin", json::array({ok("abc", "\"1\"")}));
  auto cache = Cache::builder().dir(root()).progress_bar(fetchstash::ProgressBar::Light).build().value();
  ::testing::internal::CaptureStderr();
  auto p = fetch(cache, server.url("/m.bin"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(err.rfind("Downloading " + server.url("/m.bin") + " [3 B]... ✓ Done! Finished in ", 0), 0u) << err;
}

namespace {
// Runs `fn` with standard error moved to `fd`, then puts it back.
template <class Fn>
void with_stderr(int fd, Fn fn) {
  std::fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
}
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}
}  // namespace

TEST(ProgressDisplay, FullBarDrawsOnlyOnATerminal) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  with_stderr(slave, [] {
    fetchstash::FullDownloadBar bar(2'000'000);
    bar.tick(2'000'000);
    bar.finish();
  });
  std::string on_tty = drain(master);
  EXPECT_NE(on_tty.find("Downloading"), std::string::npos);
  EXPECT_NE(on_tty.find("Downloaded"), std::string::npos);
  close(slave);
  close(master);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  with_stderr(p[1], [] {
    fetchstash::FullDownloadBar bar(std::nullopt);
    bar.tick(3'000'000);
    bar.finish();
  });
  close(p[1]);
  EXPECT_EQ(drain(p[0]), "");
  close(p[0]);
}
