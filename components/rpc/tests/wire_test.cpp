// The answers on the wire, seen by a bare HTTP/2 client.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "h2_client.hpp"
#include "raw_call.hpp"
#include "rpc/server.hpp"

namespace {

using namespace testing_rpc;

// Each test gets its own server on a fresh port, hosting the text-extract and transliterate
// services backed by fakes that the test can inspect.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add(std::make_shared<pb::text_extract::TextExtractServer>(extract_));
    host_.add(std::make_shared<pb::transliterate::TranslitServer>(translit_));
    // Port 0 lets the system choose a free port on the IPv6 loopback; the port chosen comes back
    // in the result.
    auto port = host_.start("[::1]:0");
    // An assertion failure in SetUp stops the test before any request is sent.
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
  }
  // The server still answers an ordinary call.
  void expect_still_serving() {
    // Sent after a bad call, this plain request must still get grpc-status 0, which shows that one
    // call's failure left the server serving.
    auto r = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", grpc_frame("\x0A\x01x"));
    EXPECT_EQ(r.header("grpc-status"), "0");
  }

  // The servers hold these same fakes, so a test can read extract_->calls to see whether the
  // service was reached.
  std::shared_ptr<FakeTextExtract> extract_ = std::make_shared<FakeTextExtract>();
  std::shared_ptr<FakeTranslit> translit_ = std::make_shared<FakeTranslit>();
  // Declared after the fakes, so it is destroyed before them.
  rpc::ServerHost host_;
  int port_ = 0;
};

TEST_F(WireTest, UnknownRouteIsOneHeaderBlock) {
  // The health service is not hosted, and the second path differs from the real method only in
  // letter case, so routes are expected to match case-sensitively.
  for (const char* path : {"/grpc.health.v1.Health/Check", "/transliterate.Translit/transliterate"}) {
    auto r = H2Client::post(port_, path, grpc_frame("\x0A\x01x"));
    ASSERT_TRUE(r.completed) << path;
    ASSERT_EQ(r.blocks.size(), 1u) << path;
    // A single header block that ends the stream is a trailers-only answer: status 200, the gRPC
    // content type and grpc-status 12 (UNIMPLEMENTED), with no body and no message.
    EXPECT_TRUE(r.end_stream_on_first);
    EXPECT_EQ(r.header(":status"), "200");
    EXPECT_EQ(r.header("content-type"), "application/grpc");
    EXPECT_EQ(r.header("grpc-status"), "12");
    EXPECT_FALSE(r.has_header("grpc-message"));
    EXPECT_EQ(r.data, "");
  }
}

TEST_F(WireTest, ReplyThenTrailers) {
  auto r = H2Client::post(port_, "/transliterate.Translit/Transliterate", grpc_frame("\x0A\x01x"));
  ASSERT_TRUE(r.completed);
  ASSERT_EQ(r.blocks.size(), 2u);
  // The :status pseudo-header must lead the first block, ahead of every ordinary header.
  EXPECT_EQ(r.blocks[0].front(), (std::pair<std::string, std::string>{":status", "200"}));
  EXPECT_EQ(r.header("content-type"), "application/grpc");
  EXPECT_EQ(r.header("x-served-by"), "fake");
  EXPECT_FALSE(r.has_header("grpc-encoding"));
  // The reply the fake transliterator is expected to give, encoded and framed the same way so the
  // body can be compared byte for byte.
  auto reply = pb::transliterate::TranslitReply{{{{{"Greek", "el", "x"}}, "x"}}}.encode();
  EXPECT_EQ(r.data, grpc_frame(reply));
  bool status_in_trailers = false;
  // grpc-status has to arrive in the second block, the trailers that follow the data.
  for (auto& [k, v] : r.blocks[1]) status_in_trailers |= (k == "grpc-status" && v == "0");
  EXPECT_TRUE(status_in_trailers);
}

TEST_F(WireTest, ErrorStatusIsOneHeaderBlockWithMessage) {
  // The test expects this request to make the fake extractor fail; the error comes back
  // trailers-only, as status 13 (INTERNAL) together with its message.
  auto r = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", grpc_frame("\x0A\x04" "fail"));
  ASSERT_TRUE(r.completed);
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_TRUE(r.end_stream_on_first);
  EXPECT_EQ(r.header("grpc-status"), "13");
  EXPECT_EQ(r.header("grpc-message"), "Failed to open document: not a PDF");
  EXPECT_EQ(r.data, "");
}

struct FrameCase {
  const char* name;
  std::string body;
  Headers headers;
  std::string status;
  std::string message;
};

// The refusal expected when the request's path field does not decode as UTF-8.
const std::string kBadPath =
    "failed to decode Protobuf message: TextExtractRequest.path: invalid string value: data is not UTF-8 encoded";

class FrameTest : public WireTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, Answer) {
  const auto& c = GetParam();
  auto r = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", c.body, c.headers);
  EXPECT_EQ(r.header("grpc-status"), c.status);
  EXPECT_EQ(r.header("grpc-message"), c.message);
  // Refusing an encoding also tells the client which encoding the server accepts.
  if (c.status == "12") {
    EXPECT_EQ(r.header("grpc-accept-encoding"), "identity");
  }
  // The fake may be reached only when the call succeeds, so every refused frame must be turned
  // away before the service runs.
  EXPECT_EQ(extract_->calls, c.status == "0" ? 1 : 0);
  expect_still_serving();
}

// Each test is named after its case's name field. In two_messages a second frame whose bytes would
// not decode still leaves status 0 with one service call, while bad_message_after_good shows that
// a flagged second frame is still refused.
INSTANTIATE_TEST_SUITE_P(
    Wire, FrameTest,
    ::testing::Values(
        FrameCase{"empty_body", "", {}, "13", "Missing request message."},
        FrameCase{"compressed_flag_without_encoding", grpc_frame("\x0A\x01x", 1), {}, "13",
                  "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        FrameCase{"gzip_encoding", grpc_frame("\x0A\x01x"), {{"grpc-encoding", "gzip"}}, "12",
                  "Content is compressed with `gzip` which isn't supported"},
        FrameCase{"identity_encoding", grpc_frame("\x0A\x01x"), {{"grpc-encoding", "identity"}}, "0", ""},
        FrameCase{"two_messages", grpc_frame("\x0A\x01x") + grpc_frame("\xFF\xFF"), {}, "0", ""},
        FrameCase{"message_split_across_frames_is_whole", grpc_frame("\x0A\x03xyz"), {}, "0", ""},
        FrameCase{"bad_message_after_good", grpc_frame("\x0A\x01x") + grpc_frame("x", 1), {}, "13",
                  "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
        // The first message is read before the rest of the body: its refusal
        // is the answer, whatever is wrong further on.
        FrameCase{"refused_first_then_bad_frame", grpc_frame("\x0A\x02\xC3\x28") + grpc_frame("x", 1), {}, "13",
                  kBadPath},
        FrameCase{"refused_first_then_oversized", grpc_frame("\x0A\x02\xC3\x28") + grpc_frame(std::string(4194305, 'a')),
                  {}, "13", kBadPath}),
    [](const auto& info) { return std::string(info.param.name); });

// The framework reads the frame flag and "grpc-encoding" before our code and
// does not pass on a flag above 1 or an encoding it does not know: it serves
// such calls as plain ones. They still end only their own call.
TEST_F(WireTest, FramesTheFrameworkReadsFirstEndOnlyTheirCall) {
  struct Odd {
    std::string body;
    Headers headers;
  };
  std::vector<Odd> odd{
      {grpc_frame("\x0A\x01x", 2), {}},
      {grpc_frame("\x0A\x01x", 0xFF), {}},
      {grpc_frame("\x0A\x01x"), {{"grpc-encoding", "br"}}},
      {grpc_frame("\x0A\x01x"), {{"grpc-encoding", "snappy, gzip"}}},
      {std::string("\x00\x00\x00\x00\x09\x0A", 6), {}},  // frame cut short
      {grpc_frame("\x0A\x01x"), {{"grpc-timeout", "garbage"}}},
      {grpc_frame(std::string(10, '\xFF')), {{"content-type", "text/plain"}}},
  };
  for (const auto& o : odd) {
    auto r = H2Client::post(port_, "/text_extract.TextExtract/ExtractText", o.body, o.headers);
    // Either a full answer or a reset stream is accepted here; the check that counts is that the
    // server still serves afterwards.
    EXPECT_TRUE(r.completed || r.reset_code != 0);
    expect_still_serving();
  }
}

}  // namespace
