// The on-disk format: names, the metadata text, reading records back and
// listing cached versions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fetchstash/cache.hpp"
#include "fetchstash/meta.hpp"
#include "fetchstash/utils.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using fetchstash::Error;
using fetchstash::Meta;
using testsupport::TempDir;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
fetchstash::Cache cache_at(const fs::path& root) {
  return fetchstash::Cache::builder().dir(root).progress_bar(std::nullopt).build().value();
}

}  // namespace

TEST(HashStr, KnownDigests) {
  // FIPS 180-2 test vectors.
  EXPECT_EQ(fetchstash::hash_str("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(fetchstash::hash_str(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ResourceToFilepath, JoinsRootKeyHashesAndSuffix) {
  TempDir tmp;
  auto cache = cache_at(tmp.path() / "root");
  const std::string url = "https://hub.example/m/resolve/main/model.bin";
  const std::string h = fetchstash::hash_str(url);
  const std::string he = fetchstash::hash_str("\"abc\"");  // the quotes are part of the tag
  EXPECT_EQ(cache.resource_to_filepath(url, std::nullopt, std::nullopt, std::nullopt), tmp.path() / "root" / h);
  EXPECT_EQ(cache.resource_to_filepath(url, "\"abc\"", "bart-cnn/model", std::nullopt),
            tmp.path() / "root" / "bart-cnn" / "model" / (h + "." + he));
  EXPECT_EQ(cache.resource_to_filepath(url, "\"abc\"", std::nullopt, ".lock"),
            tmp.path() / "root" / (h + "." + he + ".lock"));
}

TEST(MetaWrite, CompactFixedKeyOrderShortestNumbers) {
  Meta m;
  m.resource = "http://h/a?b=\"c\"";
  m.resource_path = "/r/k/x";
  m.meta_path = "/r/k/x.meta";
  m.etag = "\"abc\"";
  m.creation_time = 1700000000.123456;
  EXPECT_EQ(m.to_json().value(),
            R"({"resource":"http://h/a?b=\"c\"","resource_path":"/r/k/x","meta_path":"/r/k/x.meta",)"
            R"("etag":"\"abc\"","expires":null,"creation_time":1700000000.123456})");

  m.etag.reset();
  m.expires = 1700003600.5;
  m.creation_time = 1700000000;
  EXPECT_EQ(m.to_json().value(),
            R"({"resource":"http://h/a?b=\"c\"","resource_path":"/r/k/x","meta_path":"/r/k/x.meta",)"
            R"("etag":null,"expires":1700003600.5,"creation_time":1700000000.0})");
}

TEST(MetaWrite, NumbersReadBackExactly) {
  TempDir tmp;
  for (int i = 0; i < 200; ++i) {
    Meta m = Meta::new_("http://h/" + std::to_string(i), tmp.path() / "f", "e", 3600);
    ASSERT_TRUE(m.to_file().ok());
    auto back = Meta::from_path(m.meta_path);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->creation_time, m.creation_time);
    EXPECT_EQ(back->expires, m.expires);
    EXPECT_EQ(*back, m);
    std::string text = read_file(m.meta_path);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  }
}

TEST(MetaNew, DerivesMetaPathAndExpiry) {
  double before = fetchstash::now_seconds();
  Meta m = Meta::new_("http://h/a", "/r/x", std::nullopt, 60);
  EXPECT_EQ(m.meta_path, fs::path("/r/x.meta"));
  EXPECT_GE(m.creation_time, before);
  ASSERT_TRUE(m.expires);
  EXPECT_DOUBLE_EQ(*m.expires, m.creation_time + 60);
  EXPECT_EQ(m.get_extraction_path(), fs::path("/r/x-extracted"));
  EXPECT_FALSE(Meta::new_("u", "/r/x", std::nullopt, std::nullopt).expires);
}

TEST(MetaFreshness, LifetimeThenExpiresElseNever) {
  Meta m = Meta::new_("u", "/r/x", std::nullopt, std::nullopt);
  EXPECT_FALSE(m.is_fresh(std::nullopt));  // the host's case: never fresh
  EXPECT_TRUE(m.is_fresh(3600));
  m.creation_time -= 7200;
  EXPECT_FALSE(m.is_fresh(3600));
  m.expires = fetchstash::now_seconds() + 100;
  EXPECT_TRUE(m.is_fresh(std::nullopt));
  m.expires = fetchstash::now_seconds() - 1;
  EXPECT_FALSE(m.is_fresh(std::nullopt));
}

struct ReadCase {
  const char* name;
  const char* text;
  bool ok;
  const char* problem;  // part of the reader's diagnostic when not ok
};

class MetaRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MetaRead, ParsesOrRejects) {
  TempDir tmp;
  fs::path p = tmp.path() / "x.meta";
  write_file(p, GetParam().text);
  auto m = Meta::from_path(p);
  if (GetParam().ok) {
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->resource, "http://h/a");
    EXPECT_EQ(m->resource_path, fs::path("/r/x"));
    EXPECT_EQ(m->meta_path, fs::path("/r/x.meta"));
    EXPECT_DOUBLE_EQ(m->creation_time, 1700000000.0);
  } else {
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), Error::Kind::CacheCorrupted);
    std::string text = m.error().to_string();
    std::string expected_start = "Cache is corrupted (invalid meta at " + fetchstash::quoted(p.string()) + ": \"";
    EXPECT_EQ(text.rfind(expected_start, 0), 0u) << text;
    EXPECT_NE(text.find(GetParam().problem), std::string::npos) << text;
    EXPECT_NE(text.find("line"), std::string::npos) << text;
    EXPECT_NE(text.find("column"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetaRead,
    ::testing::Values(
        ReadCase{"canonical",
                 R"({"resource":"http://h/a","resource_path":"/r/x","meta_path":"/r/x.meta","etag":"\"e\"","expires":null,"creation_time":1700000000.0})",
                 true, ""},
        ReadCase{"other_order_and_spacing",
                 "{ \"creation_time\": 1700000000, \"etag\": null,\n \"meta_path\": \"/r/x.meta\", "
                 "\"resource_path\": \"/r/x\", \"expires\": 17e8, \"resource\": \"http://h/a\" }\n",
                 true, ""},
        ReadCase{"extra_key",
                 R"({"resource":"http://h/a","resource_path":"/r/x","meta_path":"/r/x.meta","etag":null,"expires":null,"creation_time":1700000000,"size":{"a":[1,2]}})",
                 true, ""},
        ReadCase{"without_etag_and_expires",
                 R"({"resource":"http://h/a","resource_path":"/r/x","meta_path":"/r/x.meta","creation_time":1.7e9})",
                 true, ""},
        ReadCase{"six_element_array",
                 R"(["http://h/a","/r/x","/r/x.meta","\"e\"",null,1700000000])", true, ""},
        ReadCase{"five_element_array", R"(["http://h/a","/r/x","/r/x.meta","\"e\"",null])", false,
                 "invalid length 5"},
        ReadCase{"missing_creation_time",
                 R"({"resource":"http://h/a","resource_path":"/r/x","meta_path":"/r/x.meta","etag":null,"expires":null})",
                 false, "missing field `creation_time`"},
        ReadCase{"duplicate_key",
                 R"({"resource":"http://h/a","resource":"http://h/b","resource_path":"/r/x","meta_path":"/r/x.meta","creation_time":1})",
                 false, "duplicate field `resource`"},
        ReadCase{"wrong_type",
                 R"({"resource":"http://h/a","resource_path":"/r/x","meta_path":"/r/x.meta","etag":5,"creation_time":1})",
                 false, "`etag`"},
        ReadCase{"not_json", "{\"resource\": \"http://h/a\",\n  oops}", false, "parse error"},
        ReadCase{"empty", "", false, "parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Quoted, EscapesBackslashQuoteAndControls) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"/r/k/x.meta", "\"/r/k/x.meta\""},
           {"a\\b\"c", "\"a\\\\b\\\"c\""},
           {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
           {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
           {"x\xc2\x85y\xc2\x9f", "\"x\\u{85}y\\u{9f}\""},     // C1 controls
           {"Bokm\xc3\xa5l \xc2\xa0\xe2\x82\xac", "\"Bokm\xc3\xa5l \xc2\xa0\xe2\x82\xac\""},  // printable, kept
       }) {
    EXPECT_EQ(fetchstash::quoted(c.in), c.out) << c.in;
  }
}

TEST(MetaRead, MissingFileNamesThePath) {
  TempDir tmp;
  fs::path p = tmp.path() / "dir\"q" / "x.meta";
  auto m = Meta::from_path(p);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), Error::Kind::CacheCorrupted);
  EXPECT_EQ(m.error().to_string(), "Cache is corrupted (missing meta at " + fetchstash::quoted(p.string()) + ")");
  EXPECT_NE(m.error().to_string().find("dir\\\"q"), std::string::npos);
}

TEST(MetaRead, UnreadableIsIoError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir tmp;
  fs::path p = tmp.path() / "x.meta";
  write_file(p, "{}");
  chmod(p.c_str(), 0);
  auto m = Meta::from_path(p);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), Error::Kind::IoError);
}

// Writes a version of `url` by hand, as a finished download leaves it.
Meta put_version(const fetchstash::Cache& cache, const std::string& url, const std::optional<std::string>& etag,
                 const std::optional<std::string>& key, double created) {
  fs::path path = cache.resource_to_filepath(url, etag, key, std::nullopt);
  fs::create_directories(path.parent_path());
  Meta m = Meta::new_(url, path, etag, std::nullopt);
  m.creation_time = created;
  EXPECT_TRUE(m.to_file().ok());
  write_file(path, "data");
  return m;
}

class FindExisting : public ::testing::TestWithParam<const char*> {};

TEST_P(FindExisting, NewestFirstAndOnlyTaggedVersions) {
  TempDir tmp;
  // The root name holds pattern characters, which must mean nothing.
  auto cache = cache_at(tmp.path() / GetParam());
  const std::string url = "http://h/model.bin";
  const std::optional<std::string> key = "m[0]/model";
  Meta older = put_version(cache, url, "\"v1\"", key, 1700000000.0);
  Meta newer = put_version(cache, url, "\"v2\"", key, 1700000100.5);
  put_version(cache, url, std::nullopt, key, 1700000200.0);              // no ETag: never listed
  put_version(cache, "http://h/other.bin", "\"v3\"", key, 1700000300.0);  // another URL
  // A damaged candidate is skipped without a report.
  write_file(cache.resource_to_filepath(url, "\"bad\"", key, ".meta"), "{not json");

  auto found = cache.find_existing(url, key);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], newer);
  EXPECT_EQ(found[1], older);
  EXPECT_TRUE(cache.find_existing(url, std::string("elsewhere")).empty());
}

INSTANTIATE_TEST_SUITE_P(Roots, FindExisting, ::testing::Values("plain", "we[ir]d*?root", "[", "a]b"));
