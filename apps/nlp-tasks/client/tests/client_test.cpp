// The client functions against a real host on a free port: each request
// carries its inputs in the right fields and the reply comes back whole.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nlp_tasks/language_detection_service/client.hpp"
#include "nlp_tasks/ner_service/client.hpp"
#include "nlp_tasks/summarization_service/client.hpp"
#include "nlp_tasks/translation_service/client.hpp"
#include "rpc/server.hpp"

namespace {

// Every fake writes what it received into the reply, so the test reads the
// request's fields back from the answer.
struct Translation final : pb::translation::Translation {
  // Echoes the text into source and from/to into translation, with duration 7 and length set to
  // the text's byte count; "Hallo Welt" gives 10.
  rpc::Reply<pb::translation::TranslationReply> translate(
      rpc::Request<pb::translation::TranslationRequest> r) const override {
    const auto& m = r.message;
    return rpc::Response<pb::translation::TranslationReply>{
        {{{"text=" + m.text, "from=" + m.from + " to=" + m.to}}, 7, m.text.size()}, {}};
  }
  rpc::Reply<pb::translation::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty>) const override {
    // A fixed two-entry list, so the test can check that entry order and both fields come back.
    return rpc::Response<pb::translation::LanguagesReply>{{{{"Afrikaans", "afr"}, {"Zulu", "zul"}}}, {}};
  }
};

// Echoes text and model into the summary, with duration 2 and length set to the text's byte count.
struct Summarization final : pb::summarization::Summarization {
  rpc::Reply<pb::summarization::SummarizationReply> summarize(
      rpc::Request<pb::summarization::SummarizationRequest> r) const override {
    return rpc::Response<pb::summarization::SummarizationReply>{
        {"text=" + r.message.text + " model=" + r.message.model, 2, r.message.text.size()}, {}};
  }
};

// The first entity echoes the language and text with score 0.25. The second has an empty middle
// field and a negative score, to show that both come back unchanged.
struct Ner final : pb::ner::EntityRecognition {
  rpc::Reply<pb::ner::EntityRecognitionReply> recognize(rpc::Request<pb::ner::EntityRecognitionRequest> r) const override {
    return rpc::Response<pb::ner::EntityRecognitionReply>{
        {{{r.message.language, r.message.text, 0.25}, {"PER", "", -1.5}}}, {}};
  }
  rpc::Reply<pb::ner::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty>) const override {
    return rpc::Response<pb::ner::LanguagesReply>{{{{"English", "eng"}}}, {}};
  }
};

struct Detection final : pb::language_detection::LanguageDetection {
  rpc::Reply<pb::language_detection::LanguageDetectReply> detect_language(
      rpc::Request<pb::language_detection::LanguageDetectRequest> r) const override {
    // Nothing found for an empty text; present but empty is a different answer.
    std::optional<std::string> language;
    // An empty text gives no language, "?" gives a present but empty one, and anything else gives
    // "fra".
    if (!r.message.text.empty()) language = r.message.text == "?" ? "" : "fra";
    return rpc::Response<pb::language_detection::LanguageDetectReply>{{language, 0, r.message.text.size()}, {}};
  }
  rpc::Reply<pb::language_detection::LanguageManyDetectReply> detect_languages(
      rpc::Request<pb::language_detection::LanguageDetectRequest> r) const override {
    // The second span echoes the text and ends at the largest unsigned 32-bit value, to check that
    // the end is not cut.
    return rpc::Response<pb::language_detection::LanguageManyDetectReply>{
        {{{"French", 0, 7}, {r.message.text, 7, 4294967295u}}, 1, r.message.text.size()}, {}};
  }
};

// All four services share one host. Port 0 lets start pick a free port, which it returns, so the
// tests can run side by side.
class NlpTasksClients : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.add(std::make_shared<pb::translation::TranslationServer>(std::make_shared<Translation>()));
    host_.add(std::make_shared<pb::summarization::SummarizationServer>(std::make_shared<Summarization>()));
    host_.add(std::make_shared<pb::ner::EntityRecognitionServer>(std::make_shared<Ner>()));
    host_.add(std::make_shared<pb::language_detection::LanguageDetectionServer>(std::make_shared<Detection>()));
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    address_ = "[::1]:" + std::to_string(port.value());
  }
  // Shuts the host down after each test so the next SetUp starts a fresh one.
  void TearDown() override { host_.shutdown(); }

  rpc::ServerHost host_;
  std::string address_;
};

// Turns a failed call into an exception carrying the error text. The returned reference points
// into r, so callers keep r in a variable for as long as they use it.
template <class T>
const T& ok(const rpc::CallResult<T>& r) {
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return r.value();
}

TEST_F(NlpTasksClients, TranslationFieldsAndReply) {
  auto r = nlp_tasks::translation_service::translate(address_, "Hallo Welt", "deu", "eng");
  // r stays named because ok returns a reference into it.
  const auto& reply = ok(r);
  ASSERT_EQ(reply.translations.size(), 1u);
  EXPECT_EQ(reply.translations[0].source, "text=Hallo Welt");
  EXPECT_EQ(reply.translations[0].translation, "from=deu to=eng");
  EXPECT_EQ(reply.duration, 7u);
  EXPECT_EQ(reply.length, 10u);

  auto languages = nlp_tasks::translation_service::list_languages(address_);
  EXPECT_EQ(ok(languages).data, (std::vector<pb::translation::Language>{{"Afrikaans", "afr"}, {"Zulu", "zul"}}));
}

TEST_F(NlpTasksClients, SummarizationFieldsAndReply) {
  auto r = nlp_tasks::summarization_service::summarize(address_, "long text", "bart");
  // "long text" is 9 bytes, hence the length 9.
  EXPECT_EQ(ok(r), (pb::summarization::SummarizationReply{"text=long text model=bart", 2, 9}));
}

TEST_F(NlpTasksClients, EntityRecognitionFieldsAndReply) {
  auto r = nlp_tasks::ner_service::recognize_entities(address_, "Ada", "eng");
  EXPECT_EQ(ok(r).entities, (std::vector<pb::ner::Entity>{{"eng", "Ada", 0.25}, {"PER", "", -1.5}}));
  auto languages = nlp_tasks::ner_service::list_languages(address_);
  EXPECT_EQ(ok(languages).data, (std::vector<pb::ner::Language>{{"English", "eng"}}));
}

TEST_F(NlpTasksClients, DetectionKeepsThePresenceOfTheLanguage) {
  using pb::language_detection::LanguageDetectReply;
  // "bonjour" is 7 bytes, and the fake answers "fra" for any other non-empty text.
  EXPECT_EQ(ok(nlp_tasks::language_detection_service::detect_language(address_, "bonjour")),
            (LanguageDetectReply{"fra", 0, 7}));
  // "?" must come back as a present empty string, not as no language.
  EXPECT_EQ(ok(nlp_tasks::language_detection_service::detect_language(address_, "?")), (LanguageDetectReply{"", 0, 1}));
  // An empty text must come back with no language at all.
  EXPECT_EQ(ok(nlp_tasks::language_detection_service::detect_language(address_, "")),
            (LanguageDetectReply{std::nullopt, 0, 0}));

  // "abcd" is 4 bytes; the fake's spans come back in order with the large end intact.
  auto many = nlp_tasks::language_detection_service::detect_multiple_languages(address_, "abcd");
  EXPECT_EQ(ok(many), (pb::language_detection::LanguageManyDetectReply{
                          {{"French", 0, 7}, {"abcd", 7, 4294967295u}}, 1, 4}));
}

// Starting a host only to learn a free port and then shutting it down leaves an address where
// nothing listens. The host's scope ends before the call, and the call must fail as a connection
// error, not as a reply error.
TEST(NlpTasksClientsWithoutHost, FailWithTheConnectionError) {
  std::string address;
  {
    rpc::ServerHost host;
    auto port = host.start("[::1]:0");
    ASSERT_TRUE(port.ok());
    address = "[::1]:" + std::to_string(port.value());
    host.shutdown();
  }
  auto r = nlp_tasks::summarization_service::summarize(address, "t", "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, rpc::ClientError::Kind::Connection);
}

}  // namespace
