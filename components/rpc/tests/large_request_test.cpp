// Requests far above the 4 MiB limit are refused without being read whole:
// the server's memory stays bounded whatever a caller announces and sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "fakes.hpp"
#include "h2_client.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace {

using namespace testing_rpc;

constexpr std::uint32_t kMiB = 1024 * 1024;

// A line of /proc/self/status in KiB, e.g. "VmHWM".
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

// Restarts the peak resident size from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class LargeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add(std::make_shared<pb::text_extract::TextExtractServer>(extract_));
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
  }
  std::shared_ptr<FakeTextExtract> extract_ = std::make_shared<FakeTextExtract>();
  rpc::ServerHost host_;
  int port_ = 0;
};

TEST_F(LargeRequestTest, HugeRequestIsRefusedWithBoundedMemory) {
  // Warm up the connection machinery first, so the peak below is the request's.
  auto warm = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", grpc_frame("\x0A\x01x"));
  ASSERT_EQ(warm.header("grpc-status"), "0");
  reset_peak();
  const long before = status_kib("VmRSS");
  std::uint64_t sent = 0;
  auto r = H2Client::post_large(port_, "/text_extract.TextExtract/ExtractText", 800 * kMiB, &sent);
  const long peak = status_kib("VmHWM");
  std::printf("an 800 MiB request: %llu bytes sent before the reset, peak resident +%ld KiB\n",
              static_cast<unsigned long long>(sent), peak - before);
  // The stream is reset once the host's read buffers are full (64 MiB):
  // ENHANCE_YOUR_CALM, which a gRPC client reports as status 8.
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.reset_code, 11u);
  EXPECT_EQ(extract_->calls, 1);  // the warm-up call only
  EXPECT_LT(sent, 128ull * kMiB);
  EXPECT_LT(peak - before, 128L * 1024) << "peak grew by " << (peak - before) << " KiB";
  auto after = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", grpc_frame("\x0A\x01x"));
  EXPECT_EQ(after.header("grpc-status"), "0");
}

// What a client is told, by the request's size.
TEST_F(LargeRequestTest, AnswerBySize) {
  struct Case {
    std::size_t path_bytes;
    int code;
    std::string message;
  };
  // A TextExtractRequest of n path bytes is n + 5 bytes long (key, 4-byte length).
  const Case cases[] = {
      {4194299, 0, ""},
      {32 * kMiB, 11, "Error, message length too large: found 33554437 bytes, the limit is: 4194304 bytes"},
      {128 * kMiB, 8, "Received RST_STREAM with error code 11"},
  };
  for (const auto& c : cases) {
    auto client = pb::text_extract::TextExtractClient::connect(rpc::endpoint_for("[::1]:" + std::to_string(port_)));
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    auto reply = client->extract_text({{std::string(c.path_bytes, 'p')}, {}});
    if (c.code == 0) {
      EXPECT_TRUE(reply.ok()) << c.path_bytes << ": " << reply.error().to_string();
      continue;
    }
    ASSERT_FALSE(reply.ok()) << c.path_bytes;
    EXPECT_EQ(reply.error().status.code, c.code) << c.path_bytes;
    EXPECT_EQ(reply.error().status.message, c.message) << c.path_bytes;
  }
}

}  // namespace
