// The detection service behind a real server, called through its client functions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nlp_tasks/language_detection_service/client.hpp"
#include "nlp_tasks/language_detection_service.hpp"
#include "rpc/server.hpp"

namespace {

using nlp_tasks::language_detection_service::LanguageDetectionService;
namespace ld = pb::language_detection;

namespace client = nlp_tasks::language_detection_service;

// One server for the whole suite, started before the first test and shut down after the last;
// every test reaches it through `address_`.
class Endpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new rpc::ServerHost();
    host_->add(std::make_shared<pb::language_detection::LanguageDetectionServer>(
        std::make_shared<LanguageDetectionService>()));
    // Port 0 lets the system choose a free port; `start` returns the one bound, which then forms
    // the address.
    auto port = host_->start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    address_ = "[::1]:" + std::to_string(port.value());
  }
  // The host is shut down before it is deleted.
  static void TearDownTestSuite() {
    host_->shutdown();
    delete host_;
  }
  static rpc::ServerHost* host_;
  static std::string address_;
};

// Static members need these out-of-class definitions.
rpc::ServerHost* Endpoint::host_ = nullptr;
std::string Endpoint::address_;

TEST_F(Endpoint, ConcurrentFirstRequestsAgree) {
  // The detector is built by whichever of these comes first; all must see it.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the threads need no lock; a failed call stores its
  // error text, so the mismatch shows in the check.
  std::vector<std::string> got(6);
  for (int i = 0; i < 6; ++i) {
    // All six threads send their first request at about the same time, so several may reach the
    // detector before it exists.
    threads.emplace_back([&, i] {
      auto r = client::detect_language(address_, "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1");
      if (!r.ok()) got[i] = r.error().to_string();
      else got[i] = r->language.value_or("(none)");
    });
  }
  // Every thread is joined before `got` is read.
  for (auto& t : threads) t.join();
  // The escaped text is the one the parameter case below answers with "ell".
  for (auto& g : got) EXPECT_EQ(g, "ell");
}

// One row of the parameter table: input, expected language (unset when none), expected byte length
// and the start of the printed line.
struct DetectCase {
  const char* text;
  std::optional<std::string> language;
  std::uint64_t length;
  const char* line_start;
};

// The parameter suite inherits the shared server of `Endpoint`.
class DetectLanguage : public Endpoint, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectLanguage, AnswersCodeLengthAndOneLine) {
  const auto& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto r = client::detect_language(address_, c.text);
  // The capture is ended before the first assertion, so a failing call does not leave stdout
  // captured.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->language, c.language);
  EXPECT_EQ(r->length, c.length);
  // Whole seconds truncated, so these short texts report 0.
  EXPECT_EQ(r->duration, 0u);
  // `rfind(prefix, 0) == 0` tests that the output starts with the prefix; the time after it
  // varies.
  EXPECT_EQ(out.rfind(c.line_start, 0), 0u) << out;
  // Exactly one newline means the call printed one line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetectLanguage,
    ::testing::Values(DetectCase{"Stra\xC3\x9F" "e", "deu", 7, "Detect the language of 7 characters in "},
                      DetectCase{"", std::nullopt, 0, "Detect the language of 0 characters in "},
                      DetectCase{"\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", "ell", 16,
                                 "Detect the language of 16 characters in "},
                      DetectCase{"12345 !!!", std::nullopt, 9, "Detect the language of 9 characters in "}));

TEST_F(Endpoint, DetectLanguagesOfEmptyAndGreekTexts) {
  ::testing::internal::CaptureStdout();
  auto empty = client::detect_multiple_languages(address_, "");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->languages.empty());
  // An empty text gives no spans and prints a count of 0.
  EXPECT_EQ(out.rfind("Detect 0 languages of 0 characters in ", 0), 0u) << out;

  // A Greek-only text is one span whose end counts characters, not bytes.
  std::string greek = "\xCE\xBA\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 \xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5";
  ::testing::internal::CaptureStdout();
  auto r = client::detect_multiple_languages(address_, greek);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->languages.size(), 1u);
  EXPECT_EQ(r->languages[0].language, "Greek");
  EXPECT_EQ(r->languages[0].start, 0u);
  EXPECT_EQ(r->languages[0].end, 14u);
  // The reply's length is the byte size even though the span end above is smaller.
  EXPECT_EQ(r->length, greek.size());
  EXPECT_EQ(out.rfind("Detect 1 languages of " + std::to_string(greek.size()) + " characters in ", 0), 0u) << out;
}

TEST_F(Endpoint, DetectLanguagesOfAMixedTextGivesNamesAndByteBounds) {
  const std::string text = "Καλημέρα φίλε μου, τι κάνεις; the weather is really nice";
  ::testing::internal::CaptureStdout();
  auto r = client::detect_multiple_languages(address_, text);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The Greek part and the English part come back as two spans, in text order.
  ASSERT_EQ(r->languages.size(), 2u);
  EXPECT_EQ(r->languages[0].language, "Greek");
  EXPECT_EQ(r->languages[0].start, 0u);
  // The Greek span ends where the English one starts, at the byte offset of "the".
  EXPECT_EQ(r->languages[0].end, text.find("the"));
  EXPECT_EQ(r->languages[1].language, "English");
  EXPECT_EQ(r->languages[1].start, text.find("the"));
  EXPECT_EQ(r->languages[1].end, text.size());
  EXPECT_EQ(out.rfind("Detect 2 languages of " + std::to_string(text.size()) + " characters in ", 0), 0u) << out;
}

TEST(Client, FailsAtConnectWhenNothingListens) {
  // Port 1 on the loopback: refused at once, no request sent.
  EXPECT_FALSE(client::detect_language("[::1]:1", "hello").ok());
  // Each function opens its own connection, so the second fails at connect as well.
  EXPECT_FALSE(client::detect_multiple_languages("[::1]:1", "hello").ok());
}

}  // namespace
