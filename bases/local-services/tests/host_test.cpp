// The service host: the fixed address, the registered servers, and what a
// second host says when the port is taken.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "raw_call.hpp"
#include "local_services/host.hpp"
#include "local_services/run.hpp"
#include "rpc/status.hpp"

namespace {

using namespace testing_rpc;

// Every route the built servers could answer. The test below probes only those whose service is
// not among the servers actually built.
const char* const kRoutes[] = {
    "/translation.Translation/translate",
    "/translation.Translation/ListLanguages",
    "/summarization.Summarization/summarize",
    "/ner.EntityRecognition/recognize",
    "/ner.EntityRecognition/ListLanguages",
    "/language_detection.LanguageDetection/DetectLanguage",
    "/language_detection.LanguageDetection/DetectLanguages",
    "/transliterate.Translit/Transliterate",
    "/transliterate.Translit/TransliterateReverse",
    "/transliterate.Translit/ListLanguages",
    "/text_extract.TextExtract/ExtractText",
};

TEST(Host, ServiceAddress) { EXPECT_STREQ(rpc::kServiceAddress, "[::1]:50051"); }

host::cfg::World test_world() {
  auto world = host::cfg::World::default_();
  EXPECT_TRUE(world.ok());
  return std::move(world).value();
}

// The servers come from the default world, and their service names are recorded before listen
// takes ownership of them. Each route in kRoutes with no hosted service is then called, and it
// must get UNIMPLEMENTED with an empty message. If every service is hosted, the loop checks
// nothing.
TEST(Host, UnregisteredServicesGetTheUnknownRouteAnswer) {
  auto servers = local_services::build_servers(test_world());
  std::vector<std::string> hosted;
  for (auto& s : servers) hosted.emplace_back(s->service_name());
  // Port 0 lets the system pick a free port, which comes back as listening->port for the test
  // channel.
  auto listening = local_services::listen("[::1]:0", std::move(servers));
  ASSERT_TRUE(listening.ok()) << listening.error();
  auto channel = test_channel(listening->port);
  for (const char* path : kRoutes) {
    bool is_hosted = false;
    // rfind(prefix, 0) == 0 is a starts-with test. The surrounding slashes make a name match only
    // a whole service segment, not a longer name that merely begins the same way.
    for (auto& name : hosted) is_hosted |= std::string(path).rfind("/" + name + "/", 0) == 0;
    if (is_hosted) continue;
    auto r = raw_call(channel, path, {std::string()});
    EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(r.message, "") << path;
  }
}

TEST(Host, ServesTheGivenServersInOrder) {
  auto extract = std::make_shared<FakeTextExtract>();
  auto translit = std::make_shared<FakeTranslit>();
  // Each fake counts its calls. So a count of 1 after one call on each route shows that both given
  // servers were registered and each received its own call.
  local_services::Servers servers{std::make_shared<pb::text_extract::TextExtractServer>(extract),
                                  std::make_shared<pb::transliterate::TranslitServer>(translit)};
  auto listening = local_services::listen("[::1]:0", servers);
  ASSERT_TRUE(listening.ok()) << listening.error();
  auto channel = test_channel(listening->port);
  auto r = raw_call(channel, "/transliterate.Translit/ListLanguages", {std::string()});
  EXPECT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  auto e = raw_call(channel, "/text_extract.TextExtract/ExtractText", {std::string()});
  EXPECT_EQ(e.code, grpc::StatusCode::OK) << e.message;
  EXPECT_EQ(extract->calls, 1);
  EXPECT_EQ(translit->calls, 1);
}

TEST(Host, AddressThatDoesNotParse) {
  // These addresses lack brackets, lack a port, have an empty port, have a port above 65535, use a
  // host name instead of a literal, or have a non-digit port. All must fail with one message that
  // ends with the address as given.
  for (const char* address : {"::1:50051", "[::1]", "[::1]:", "[::1]:70000", "localhost:50051", "[::1]:5x"}) {
    auto listening = local_services::listen(address, {});
    ASSERT_FALSE(listening.ok()) << address;
    EXPECT_EQ(listening.error(), std::string("invalid socket address syntax: ") + address);
  }
}

TEST(Host, RunWhileThePortIsHeld) {
  auto extract = std::make_shared<FakeTextExtract>();
  auto first = local_services::listen(rpc::kServiceAddress,
                                      {std::make_shared<pb::text_extract::TextExtractServer>(extract)});
  // The test must own the fixed port itself, so another program already holding it skips the test
  // rather than failing it.
  if (!first.ok()) GTEST_SKIP() << "port 50051 is held by another program: " << first.error();

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // run() binds the fixed service address, which the first listener holds. It must fail with the
  // bind error as its result and write nothing to standard error or standard output.
  auto second = local_services::run();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "failed to bind [::1]:50051: Address already in use (os error 98)");
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");

  // The first listener must keep serving after the second bind failed.
  auto r = raw_call(test_channel(first->port), "/text_extract.TextExtract/ExtractText", {std::string()});
  EXPECT_EQ(r.code, grpc::StatusCode::OK) << r.message;
  EXPECT_EQ(extract->calls, 1);
}

}  // namespace

namespace {

// The build order is fixed regardless of which services answer; this list pins it.
TEST(Host, RegistersTheBuiltServicesInTheFixedOrder) {
  std::vector<std::string> names;
  for (auto& s : local_services::build_servers(test_world())) names.emplace_back(s->service_name());
  const std::vector<std::string> order = {"text_extract.TextExtract", "language_detection.LanguageDetection",
                                          "transliterate.Translit",   "ner.EntityRecognition",
                                          "translation.Translation",  "summarization.Summarization"};
  EXPECT_EQ(names, order);
}

}  // namespace
