// A multi-gigabyte body is streamed to disk, never held in memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

#include "fetchstash/cache.hpp"
#include "test_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // KiB on Linux
}
}  // namespace

TEST(LargeDownload, PeakMemoryStaysSmall) {
  const std::uint64_t size = 3ull << 30;  // 3 GiB
  testsupport::TestServer server;
  testsupport::TempDir tmp;
  server.script("/huge.bin", json::array({json{{"size", size}, {"headers", {{"ETag", "\"huge\""}}}}}));
  auto cache = fetchstash::Cache::builder().dir(tmp.path()).progress_bar(fetchstash::ProgressBar::Full).build().value();

  long before = peak_rss_kib();
  auto p = cache.fetchstash_with_options(server.url("/huge.bin"), fetchstash::Options::with_subdir("k"));
  long after = peak_rss_kib();
  ASSERT_TRUE(p.ok()) << p.error().debug();
  std::printf("peak RSS before %ld KiB, after %ld KiB\n", before, after);
  EXPECT_EQ(fs::file_size(*p), size);
  // Generous: buffers of the HTTP client and the allocator, nothing near the body's size.
  EXPECT_LT(after - before, 64 * 1024) << "peak RSS grew by " << (after - before) << " KiB";

  // Spot-check content: byte i is i % 251.
  std::ifstream in(*p, std::ios::binary);
  const std::uint64_t offsets[] = {0, 1, 1048427, 123456789, size - 1};
  for (std::uint64_t off : offsets) {
    in.seekg(static_cast<std::streamoff>(off));
    char c;
    in.read(&c, 1);
    EXPECT_EQ(static_cast<unsigned char>(c), off % 251) << off;
  }
}
