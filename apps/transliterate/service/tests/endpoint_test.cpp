// The service behind a real server, called through the client functions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/server.hpp"
#include "transliterate/client.hpp"
#include "transliterate/service.hpp"

namespace {

using namespace pb::transliterate;

// One in-process server is shared by every test in a suite that uses this fixture. It starts on an
// IPv6 loopback port chosen by the system, and its address is kept for the client functions.
// EndpointReverse derives from this fixture, so it starts and stops its own server for its own
// suite.
class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the server lives from the suite's set-up to its tear-down, across
    // all its tests; tear-down shuts it down before deleting it.
    host_ = new rpc::ServerHost();
    host_->add(std::make_shared<TranslitServer>(transliterate::TransliterationService::default_service()));
    auto port = host_->start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    // Port 0 asks the system for any free port; start reports the port it bound, and the address
    // then names that port.
    address_ = "[::1]:" + std::to_string(port.value());
  }
  static void TearDownTestSuite() {
    host_->shutdown();
    delete host_;
    host_ = nullptr;
  }

  static rpc::ServerHost* host_;
  static std::string address_;
};

rpc::ServerHost* Endpoint::host_ = nullptr;
std::string Endpoint::address_;

TEST_F(Endpoint, ListLanguagesInServiceOrder) {
  ::testing::internal::CaptureStdout();
  // The server runs in this process, so the service's progress line lands in the stdout captured
  // around the call.
  auto reply = transliterate::list_languages(address_);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  std::vector<Language> want = {{"armenian", "hy"}, {"bulgarian", "bg"}, {"greek", "el"},  {"latin1", "l1"},
                                {"makedonian", "mk"}, {"russian", "ru"}, {"serbian", "sr"}, {"ukranian", "uk"}};
  EXPECT_EQ(reply->data, want);
  // Exactly one line shows that the call reached the service once.
  EXPECT_EQ(out, "Got a request to list all languages\n");
}

TEST_F(Endpoint, TransliterateMoskva) {
  ::testing::internal::CaptureStdout();
  auto reply = transliterate::transliterate(address_, {"Moskva"});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  ASSERT_EQ(reply->data.size(), 1u);
  EXPECT_EQ(reply->data[0].original, "Moskva");
  std::vector<Transliteration> want = {
      {"armenian", "hy", "Մօսկվա"}, {"bulgarian", "bg", "Москва"}, {"greek", "el", "Μοσκβα"},
      {"latin1", "l1", "Moskva"},   {"makedonian", "mk", "Москва"}, {"russian", "ru", "Москва"},
      {"serbian", "sr", "Москва"},  {"ukranian", "uk", "Москва"},
  };
  EXPECT_EQ(reply->data[0].transliterations, want);
  EXPECT_EQ(out, "Got a request to transliterate 1 texts\n");
}

TEST_F(Endpoint, TransliterateNoTexts) {
  // An empty list still makes a call and gets back an empty reply, not an error.
  auto reply = transliterate::transliterate(address_, {});
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_TRUE(reply->data.empty());
}

struct ReverseCase {
  std::string name;
  std::string from_language;
  std::vector<std::string> texts;
  std::vector<std::string> latin;  // empty: rows without entries
};

// Combines the shared-server fixture with test parameters; the cases are listed below.
class EndpointReverse : public Endpoint, public ::testing::WithParamInterface<ReverseCase> {};

TEST_P(EndpointReverse, Rows) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto reply = transliterate::transliterate_reverse(address_, c.texts, c.from_language);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  ASSERT_EQ(reply->data.size(), c.texts.size());
  for (std::size_t i = 0; i < c.texts.size(); ++i) {
    EXPECT_EQ(reply->data[i].original, c.texts[i]);
    if (c.latin.empty()) {
      EXPECT_TRUE(reply->data[i].transliterations.empty());
    } else {
      // A matched pack gives exactly one latin/la entry per row.
      EXPECT_EQ(reply->data[i].transliterations, (std::vector<Transliteration>{{"latin", "la", c.latin[i]}}));
    }
  }
  // The name is put between plain double quotes, which holds only while the cases' names contain
  // nothing the service would escape.
  EXPECT_EQ(out, "Got a request to reverse transliterate " + std::to_string(c.texts.size()) + " texts from \"" +
                     c.from_language + "\"\n");
}

// "ru" is a code, not a name, so its rows come back without entries; the latin1 pack gives these
// Latin-1 texts back as they are.
INSTANTIATE_TEST_SUITE_P(Cases, EndpointReverse,
                         ::testing::Values(ReverseCase{"russian", "russian", {"Москва", "Привет"}, {"Moskva", "Privet"}},
                                           ReverseCase{"ru", "ru", {"Москва", "Привет"}, {}},
                                           ReverseCase{"latin1", "latin1", {"Ærøskøbing", "Straße"},
                                                       {"Ærøskøbing", "Straße"}}),
                         [](const auto& info) { return info.param.name; });

// Reference replies come from one call of each kind. Then 12 threads each make 5 rounds of both
// calls, each over a fresh connection, and compare whole replies to the references.
TEST_F(Endpoint, ManyClientsAtOnceGetWhatOneGets) {
  std::vector<std::string> texts = {"Moskva", "Shchuka i Zhuk", "Ærøskøbing", "", "Kharkiv", "Yerevan", "Athina"};
  std::vector<std::string> cyrillic = {"Москва", "Привет", "Щука", "Эта ёлка", ""};
  ::testing::internal::CaptureStdout();
  auto forward = transliterate::transliterate(address_, texts);
  auto back = transliterate::transliterate_reverse(address_, cyrillic, "russian");
  ASSERT_TRUE(forward.ok()) << forward.error().to_string();
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  constexpr int kThreads = 12;
  // Each thread writes only its own slot in bad and why, so the threads share no counter.
  std::vector<int> bad(kThreads, 0);
  std::vector<std::string> why(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 5; ++r) {
        auto f = transliterate::transliterate(address_, texts);
        auto b = transliterate::transliterate_reverse(address_, cyrillic, "russian");
        if (!f.ok() || f.value() != forward.value()) {
          ++bad[t];
          // Only the last problem found in each thread is kept for the failure message.
          why[t] = f.ok() ? "a different reply" : f.error().to_string();
        }
        if (!b.ok() || b.value() != back.value()) {
          ++bad[t];
          why[t] = b.ok() ? "a different reply" : b.error().to_string();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStdout();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t << ": " << why[t];
}

// The host is shut down before any call, so the client functions fail at connect and pass on the
// connect error, whose kind is Connection.
TEST(EndpointDown, ClientFunctionsFailAtConnect) {
  // A port that was just served and is closed again: nothing listens there.
  int port = 0;
  {
    rpc::ServerHost host;
    host.add(std::make_shared<TranslitServer>(transliterate::TransliterationService::default_service()));
    auto bound = host.start("[::1]:0");
    ASSERT_TRUE(bound.ok()) << bound.error();
    port = bound.value();
    host.shutdown();
  }
  std::string address = "[::1]:" + std::to_string(port);
  auto list = transliterate::list_languages(address);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().kind, rpc::ClientError::Kind::Connection);
  // The error must carry some text to show.
  EXPECT_FALSE(list.error().to_string().empty());
  auto forward = transliterate::transliterate(address, {"Moskva"});
  ASSERT_FALSE(forward.ok());
  EXPECT_EQ(forward.error().kind, rpc::ClientError::Kind::Connection);
}

}  // namespace
