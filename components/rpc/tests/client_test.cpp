// Our client against our ServerHost, against nothing, and against a raw grpc
// server that answers what ours never would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "fakes.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace {

using namespace testing_rpc;
using pb::text_extract::TextExtractClient;
using pb::transliterate::TranslitClient;

// A port on which nothing listens: bound once, then let go.
int free_port() {
  // Binds to port 0 on ::1 so the kernel picks a free port, reads it back with getsockname, then
  // closes the socket, so nothing listens there afterwards.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::1", &addr.sin6_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  ::close(fd);
  return port;
}

std::string endpoint(int port) { return rpc::endpoint_for("[::1]:" + std::to_string(port)); }

class ClientTest : public ::testing::Test {
 protected:
  // Each test gets a new host that serves both fakes on a port the system picks. endpoint_ is
  // built from the port that start returns.
  void SetUp() override {
    host_.add(std::make_shared<pb::text_extract::TextExtractServer>(extract_));
    host_.add(std::make_shared<pb::transliterate::TranslitServer>(translit_));
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    endpoint_ = endpoint(port.value());
  }

  // The fixture keeps the fakes so that tests can read their counters, such as extract_->calls.
  std::shared_ptr<FakeTextExtract> extract_ = std::make_shared<FakeTextExtract>();
  std::shared_ptr<FakeTranslit> translit_ = std::make_shared<FakeTranslit>();
  rpc::ServerHost host_;
  std::string endpoint_;
};

TEST(ClientBasics, EndpointText) { EXPECT_EQ(rpc::endpoint_for(rpc::kServiceAddress), "http://[::1]:50051"); }

TEST(ClientBasics, NothingListeningFailsAtConnect) {
  auto client = TextExtractClient::connect(endpoint(free_port()));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, rpc::ClientError::Kind::Connection);
  // The refusal itself, not the connect time-out ("timed out connecting").
  EXPECT_NE(client.error().to_string().find("Connection refused"), std::string::npos) << client.error().to_string();
  EXPECT_EQ(client.error().to_string(), client.error().connection);
}

TEST(ClientBasics, InvalidEndpointIsAConnectionError) {
  // In order, these lack a scheme, use https, lack a host, leave a bracket open, and lack a port.
  // Each must fail as a Connection error with some text.
  for (const char* text : {"[::1]:50051", "https://[::1]:50051", "http://", "http://[::1", "http://host"}) {
    auto client = TranslitClient::connect(text);
    ASSERT_FALSE(client.ok()) << text;
    EXPECT_EQ(client.error().kind, rpc::ClientError::Kind::Connection) << text;
    EXPECT_FALSE(client.error().to_string().empty());
  }
}

TEST(ClientBasics, ErrorText) {
  // Code 13 prints as Internal and code 11 as OutOfRange, by their positions in code_name's table.
  rpc::ClientError e;
  e.status = rpc::Status{13, "Missing request message.", {}};
  EXPECT_EQ(e.to_string(), "status: Internal (13), message: \"Missing request message.\"");
  e.status = rpc::Status{11, "too large", {}};
  EXPECT_EQ(e.to_string(), "status: OutOfRange (11), message: \"too large\"");
}

TEST_F(ClientTest, CallsTheServer) {
  auto client = TranslitClient::connect(endpoint_);
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  // The reply rows come back in request order, "geia" first and then the empty one. The reply
  // metadata must carry x-served-by=fake.
  auto reply = client->transliterate({{{"geia", ""}}, {{"x-probe", "1"}}});
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  ASSERT_EQ(reply->message.data.size(), 2u);
  EXPECT_EQ(reply->message.data[0].original, "geia");
  EXPECT_EQ(reply->message.data[1].original, "");
  bool served = false;
  for (auto& [k, v] : reply->metadata) served |= (k == "x-served-by" && v == "fake");
  EXPECT_TRUE(served);

  auto languages = client->list_languages({});
  ASSERT_TRUE(languages.ok());
  EXPECT_EQ(languages->message.data.size(), 1u);
}

TEST_F(ClientTest, ErrorStatusComesBackUnchanged) {
  auto client = TranslitClient::connect(endpoint_);
  ASSERT_TRUE(client.ok());
  // The fake has no pack named "Klingon", so the call fails with a Status error. Its code 13, its
  // message and its x-reason metadata all reach the client as the server sent them.
  auto reply = client->transliterate_reverse({{{"x"}, "Klingon"}, {}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, rpc::ClientError::Kind::Status);
  EXPECT_EQ(reply.error().status.code, 13);
  EXPECT_EQ(reply.error().status.message, "no such pack: Klingon");
  EXPECT_EQ(reply.error().to_string(), "status: Internal (13), message: \"no such pack: Klingon\"");
  bool reason = false;
  for (auto& [k, v] : reply.error().status.metadata) reason |= (k == "x-reason" && v == "pack");
  EXPECT_TRUE(reason);

  auto unknown = TextExtractClient::connect(endpoint_);
  ASSERT_TRUE(unknown.ok());
  // The request text "fail" draws an error from the fake, and its message arrives word for word.
  auto failed = unknown->extract_text({{"fail"}, {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status.message, "Failed to open document: not a PDF");
}

TEST_F(ClientTest, ReplySizeLimit) {
  // Reply: key, length, page (key, length, text): 1 + 4 + 1 + 4 + n bytes.
  auto size_for = [](std::size_t reply_bytes) {
    // For both sizes used here, n lies between 2^21 and 2^28, so each length varint takes exactly
    // 4 bytes and the fixed overhead is 10. For 4194304 that gives n = 4194294. The request text
    // "size:n" names the text length the reply's page must have.
    std::size_t n = reply_bytes - 10;
    pb::text_extract::TextExtractReply r;
    r.pages.push_back({0, std::string(n, 'x')});
    EXPECT_EQ(r.encode().size(), reply_bytes);
    return "size:" + std::to_string(n);
  };
  auto client = TextExtractClient::connect(endpoint_);
  ASSERT_TRUE(client.ok());
  // A reply of exactly 4194304 bytes is within the limit. One byte more fails on the client with
  // code 11, after the service has run, which is why calls ends at 2.
  auto exact = client->extract_text({{size_for(4194304)}, {}});
  ASSERT_TRUE(exact.ok()) << exact.error().to_string();
  EXPECT_EQ(exact->message.pages[0].text.size(), 4194294u);

  auto again = TextExtractClient::connect(endpoint_);
  ASSERT_TRUE(again.ok());
  auto over = again->extract_text({{size_for(4194305)}, {}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().status.code, 11);
  EXPECT_EQ(over.error().status.message,
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(extract_->calls, 2);  // the service succeeded both times
}

TEST_F(ClientTest, LargeRequestIsSentAndRefusedByTheServer) {
  auto client = TextExtractClient::connect(endpoint_);
  ASSERT_TRUE(client.ok());
  // The request encodes to 4194306 bytes: 1 key byte, 4 length bytes and 4194301 bytes of text.
  // The server refuses it before the service runs, so calls stays 0.
  auto reply = client->extract_text({{std::string(4194301, 'p')}, {}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().status.code, 11);
  EXPECT_EQ(reply.error().status.message,
            "Error, message length too large: found 4194306 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(extract_->calls, 0);
}

// Six threads each use their own connection. "sleep:N" runs from 300 ms for i = 0 down to 50 ms
// for i = 5, so calls started later finish first, and all six must succeed.
TEST_F(ClientTest, ConcurrentCallsOnTheirOwnConnections) {
  std::vector<std::thread> calls;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    calls.emplace_back([&, i] {
      auto client = TextExtractClient::connect(endpoint_);
      if (!client.ok()) return;
      auto reply = client->extract_text({{"sleep:" + std::to_string(50 * (6 - i))}, {}});
      if (reply.ok()) ++ok;
    });
  for (auto& t : calls) t.join();
  EXPECT_EQ(ok, 6);
}

// The client connected before the shutdown, so the failure comes back as a Status error with a
// nonzero code, not as a Connection error.
TEST_F(ClientTest, ServerGoneAfterConnectFailsTheCall) {
  auto client = TextExtractClient::connect(endpoint_);
  ASSERT_TRUE(client.ok());
  host_.shutdown();
  auto reply = client->extract_text({{"x"}, {}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, rpc::ClientError::Kind::Status);
  EXPECT_NE(reply.error().status.code, 0);
}

// A raw server: the path names the answer.
class OddServer final : public grpc::CallbackGenericService {
 public:
  // One reactor is built per call and chosen by the method path; it deletes itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(const std::string& method) {
        // "/odd/none" ends with OK and no message. "/odd/two" writes its second message only from
        // OnWriteDone, once the first write has finished. Any other path sends one message and
        // then ABORTED (10).
        if (method == "/odd/none") {
          Finish(grpc::Status::OK);
        } else if (method == "/odd/two") {
          first_ = buffer(pb::transliterate::TranslitReply{{{{}, "one"}}}.encode());
          second_ = buffer(pb::transliterate::TranslitReply{{{{}, "two"}}}.encode());
          StartWrite(&first_);
          two_ = true;
        } else if (method == "/odd/bad") {
          // One Transliteration text that is not UTF-8, three levels down.
          first_ = buffer(std::string("\x0A\x05\x0A\x03\x1A\x01\xFF", 7));
          StartWriteAndFinish(&first_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
          first_ = buffer("\x0A\x01" "a");
          StartWriteAndFinish(&first_, grpc::WriteOptions(), grpc::Status(grpc::StatusCode::ABORTED, "after a message"));
        }
      }
      void OnWriteDone(bool) override {
        if (two_) {
          two_ = false;
          StartWriteAndFinish(&second_, grpc::WriteOptions(), grpc::Status::OK);
        }
      }
      void OnDone() override { delete this; }

     private:
      static grpc::ByteBuffer buffer(const std::string& s) {
        grpc::Slice slice(s);
        return grpc::ByteBuffer(&slice, 1);
      }
      grpc::ByteBuffer first_, second_;
      bool two_ = false;
    };
    return new Reactor(ctx->method());
  }
};

class OddServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the server pick a port; BuildAndStart stores the chosen one in port_.
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }
  void TearDown() override { server_->Shutdown(); }

  // Connects a new Channel for each call and sends an empty request to path; a failed connect is
  // returned as the error.
  rpc::CallResult<rpc::Response<std::string>> call(const std::string& path) {
    auto channel = rpc::Channel::connect(endpoint(port_));
    EXPECT_TRUE(channel.ok());
    if (!channel.ok()) return runtime::err(channel.error());
    return channel->unary(path, "");
  }

  OddServer service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A status of OK with no message becomes code 13, "Missing response message.", on the client.
TEST_F(OddServerTest, StatusOkWithoutMessage) {
  auto r = call("/odd/none");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 13);
  EXPECT_EQ(r.error().status.message, "Missing response message.");
}

// Of the two messages the server sends, only the first becomes the reply.
TEST_F(OddServerTest, FirstOfTwoMessagesIsTheReply) {
  auto r = call("/odd/two");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto reply = pb::transliterate::TranslitReply::decode(r->message);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->data[0].original, "one");
}

// ABORTED, code 10, sent after a message wins over that message.
TEST_F(OddServerTest, ErrorStatusAfterAMessageWins) {
  auto r = call("/odd/fail");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 10);
  EXPECT_EQ(r.error().status.message, "after a message");
}

TEST_F(OddServerTest, ReplyTheReaderRefuses) {
  auto channel = rpc::Channel::connect(endpoint(port_));
  ASSERT_TRUE(channel.ok());
  // Through a generated client: the same route name is served oddly here.
  auto raw = channel->unary("/odd/bad", "");
  ASSERT_TRUE(raw.ok());
  // The raw bytes reach the client intact, and only the decode fails. in_field adds each trail
  // entry as the failure travels outward, so the innermost field comes first in the text.
  auto decoded = pb::transliterate::TranslitReply::decode(raw->message);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(),
            "failed to decode Protobuf message: Transliteration.text: TranslitRow.transliterations: "
            "TranslitReply.data: invalid string value: data is not UTF-8 encoded");
}

}  // namespace
