// The service behind our server, called by a client that protoc and
// grpc_cpp_plugin generated from the .proto file: an independent check of
// what goes over the wire.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "rpc/server.hpp"
#include "transliterate.grpc.pb.h"
#include "transliterate/service.hpp"

namespace {

// Unlike Endpoint, this fixture starts a fresh server for every test in SetUp and shuts it down in
// TearDown.
class ReferenceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add(std::make_shared<pb::transliterate::TranslitServer>(
        transliterate::TransliterationService::default_service()));
    // Port 0 lets the system choose; the generated client connects to the port that start reports.
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    // Insecure channel credentials give a plaintext connection with no TLS.
    auto channel = grpc::CreateChannel("[::1]:" + std::to_string(port.value()), grpc::InsecureChannelCredentials());
    stub_ = ::transliterate::Translit::NewStub(channel);
  }
  void TearDown() override { host_.shutdown(); }

  rpc::ServerHost host_;
  std::unique_ptr<::transliterate::Translit::Stub> stub_;
};

TEST_F(ReferenceClient, ListLanguages) {
  grpc::ClientContext context;
  // ListLanguages takes the well-known Empty message.
  google::protobuf::Empty request;
  ::transliterate::LanguagesReply reply;
  ::testing::internal::CaptureStdout();
  // Stdout is captured only to keep the service's progress line out of the test log.
  grpc::Status status = stub_->ListLanguages(&context, request, &reply);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  const char* want[][2] = {{"armenian", "hy"},   {"bulgarian", "bg"}, {"greek", "el"},  {"latin1", "l1"},
                           {"makedonian", "mk"}, {"russian", "ru"},   {"serbian", "sr"}, {"ukranian", "uk"}};
  // Reading all eight entries through the generated accessors confirms that names and codes decode
  // into the fields the .proto declares.
  ASSERT_EQ(reply.data_size(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(reply.data(i).language(), want[i][0]);
    EXPECT_EQ(reply.data(i).code(), want[i][1]);
  }
}

TEST_F(ReferenceClient, TransliterateAndBack) {
  ::testing::internal::CaptureStdout();
  {
    grpc::ClientContext context;
    ::transliterate::TranslitRequest request;
    request.add_texts("Moskva");
    // An empty text must still come back as its own row with all eight entries.
    request.add_texts("");
    ::transliterate::TranslitReply reply;
    grpc::Status status = stub_->Transliterate(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    ASSERT_EQ(reply.data_size(), 2);
    EXPECT_EQ(reply.data(0).original(), "Moskva");
    ASSERT_EQ(reply.data(0).transliterations_size(), 8);
    // In the service's pack order, index 2 is greek and index 0 is armenian.
    EXPECT_EQ(reply.data(0).transliterations(2).language(), "greek");
    EXPECT_EQ(reply.data(0).transliterations(2).code(), "el");
    EXPECT_EQ(reply.data(0).transliterations(2).text(), "Μοσκβα");
    EXPECT_EQ(reply.data(0).transliterations(0).text(), "Մօսկվա");
    EXPECT_EQ(reply.data(1).original(), "");
    EXPECT_EQ(reply.data(1).transliterations_size(), 8);
  }
  {
    grpc::ClientContext context;
    ::transliterate::TranslitReverseRequest request;
    request.add_texts("Привет");
    // from_language must be the pack's name exactly; "ru" would give a row without entries.
    request.set_from_language("russian");
    ::transliterate::TranslitReply reply;
    grpc::Status status = stub_->TransliterateReverse(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    ASSERT_EQ(reply.data_size(), 1);
    ASSERT_EQ(reply.data(0).transliterations_size(), 1);
    // The reverse entry is labelled latin/la.
    EXPECT_EQ(reply.data(0).transliterations(0).language(), "latin");
    EXPECT_EQ(reply.data(0).transliterations(0).code(), "la");
    EXPECT_EQ(reply.data(0).transliterations(0).text(), "Privet");
    EXPECT_EQ(reply.data(0).original(), "Привет");
  }
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
