// Entity recognition through the real endpoint: a gRPC client, the service
// host in a process of its own, the real download cache, and the test hub
// serving the tiny XLM-RoBERTa reference model for the four languages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>

#include "endpoint_support.hpp"
#include "nlp_tasks/ner_service/client.hpp"

namespace {

using namespace endpoint;
namespace client = nlp_tasks::ner_service;

// The line the host prints first for each recognize request; recognize_ok expects the entity
// summary right after it.
const char* const kFirstLine = "Got a request to recognize entities.\n";
const char* const kFixture = "xlm-roberta-large-finetuned-conll03-english-tiny";

// The shortest decimal that reads back to `v`, found by trying precisions,
// written with a point and a digit after it, or in exponent form below 1e-4.
std::string shortest(double v) {
  // Tries 1 to 17 significant digits until the value reads back exactly. For example, 1.5e-5 fails
  // at "2e-05" and succeeds at "1.5e-05", giving digits "15" and exponent -5.
  char buf[64];
  int precision = 1;
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string sci = buf;  // d.ddde±XX
  const auto e = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  // The point and the minus sign are dropped, so only significand digits remain; the sign is taken
  // from v itself.
  for (char c : sci.substr(0, e))
    if (c != '.' && c != '-') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const std::string sign = v < 0 ? "-" : "";
  // Values under 1e-4 keep exponent form with a plain integer exponent: digits "15" and exponent
  // -5 become "1.5e-5".
  if (std::fabs(v) < 1e-4) {
    return sign + digits.substr(0, 1) + (digits.size() > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(exponent);
  }
  std::string whole = "0", fraction;
  // Zeros are padded so the integer part has exponent+1 digits. For 20.0, digits "2" with exponent
  // 1 become "20", and the empty fraction prints as "0", giving "20.0".
  if (exponent >= 0) {
    while (static_cast<int>(digits.size()) < exponent + 1) digits += '0';
    whole = digits.substr(0, static_cast<std::size_t>(exponent + 1));
    fraction = digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    // A negative exponent puts -exponent-1 zeros before the digits. For example, 0.5 gives
    // exponent -1 and no zeros, so the result is "0.5".
    fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  return sign + whole + "." + (fraction.empty() ? "0" : fraction);
}

// Only double quotes and backslashes get a backslash before them; every other byte is copied
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Rebuilds the host's summary line from the reply's entities, in reply order, separated by ", ".
// With no entities it yields "Recognized 0 entities. []\n".
std::string expected_second_line(const std::vector<pb::ner::Entity>& entities) {
  std::string line = "Recognized " + std::to_string(entities.size()) + " entities. [";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) line += ", ";
    line += "Entity { tag: " + quoted(entities[i].tag) + ", entity: " + quoted(entities[i].entity) +
            ", score: " + shortest(entities[i].score) + " }";
  }
  return line + "]\n";
}

TEST(ShortestNotation, AgreesWithItsDefinition) {
  EXPECT_EQ(shortest(1.0), "1.0");
  EXPECT_EQ(shortest(0.5), "0.5");
  EXPECT_EQ(shortest(1.5e-5), "1.5e-5");
  EXPECT_EQ(shortest(0.0001), "0.0001");
  EXPECT_EQ(shortest(0.10383400554937215), "0.10383400554937215");
  EXPECT_EQ(shortest(20.0), "20.0");
}

// hub_ and cache_ are declared before host_, so they exist before the host process starts and are
// destroyed after it stops.
class NerEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<HostProcess>(host_env(cache_.path(), hub_->url())); }
  void TearDown() override {
    if (host_) {
      // Checks that no read of the host's standard output ended mid-line, meaning each progress
      // line came in one write.
      EXPECT_TRUE(host_->whole_lines());
    }
  }

  rpc::CallResult<pb::ner::EntityRecognitionReply> recognize(const std::string& text, const std::string& language) {
    return client::recognize_entities(host_->address(), text, language);
  }

  // Recognizes and checks both lines byte for byte.
  std::vector<pb::ner::Entity> recognize_ok(const std::string& text, const std::string& language) {
    // The mark is taken before the call, so lines_after returns only this request's two lines,
    // after waiting for them.
    const std::size_t mark = host_->lines().size();
    auto r = recognize(text, language);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    if (!r.ok()) return {};
    EXPECT_EQ(host_->lines_after(mark, 2),
              (std::vector<std::string>{kFirstLine, expected_second_line(r->entities)}));
    return r->entities;
  }

  FixtureHub hub_;
  TempDir cache_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(NerEndpoint, ListsTheFourLanguages) {
  auto r = client::list_languages(host_->address());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->data, (std::vector<pb::ner::Language>{
                         {"English", "eng"}, {"German", "deu"}, {"Dutch", "nld"}, {"Spanish", "spa"}}));
  EXPECT_EQ(host_->lines_after(0, 1), (std::vector<std::string>{"Got a request to list all languages\n"}));
}

// Every reference case is run under each of the four languages. Each language loads its own
// repository, but all four are laid out from the same fixture, so they share the same expected
// entities.
TEST_F(NerEndpoint, ReferenceEntitiesOfTheFixture) {
  const auto ref = ref_json(kFixture);
  for (const char* language : {"eng", "deu", "nld", "spa"}) {
    for (const auto& c : ref["cases"]) {
      const std::string text = c["text"];
      const auto entities = recognize_ok(text, language);
      const auto& expected = c["word_entities"];
      ASSERT_EQ(entities.size(), expected.size()) << text;
      for (std::size_t i = 0; i < entities.size(); ++i) {
        EXPECT_EQ(entities[i].tag, expected[i]["type"].get<std::string>()) << text << " " << i;
        EXPECT_EQ(entities[i].entity, expected[i]["text"].get<std::string>()) << text << " " << i;
        const double score = expected[i]["score"];
        // The tolerance is 1e-4 absolute for scores up to 1 and relative above that.
        EXPECT_NEAR(entities[i].score, score, 1e-4 * std::max(1.0, std::fabs(score))) << text << " " << i;
      }
    }
  }
  // Each language's three files, from its own repository, in this order.
  hub_->clear_requests();
  // Even after the earlier Dutch calls, one more call must ask the hub for the tokenizer, the
  // configuration and the weights, in that order.
  recognize_ok("Jan de Vries works for Philips.", "nld");
  const std::string repo = "/xlm-roberta-large-finetuned-conll02-dutch/resolve/main/";
  EXPECT_EQ(hub_.files_asked(), (std::vector<std::string>{repo + "sentencepiece.bpe.model", repo + "config.json",
                                                           repo + "model.safetensors"}));
}

TEST_F(NerEndpoint, TextsWithoutEntities) {
  // Every word of the second text is labelled O by this model.
  for (const std::string text : {"", "York York York York"}) {
    const std::size_t mark = host_->lines().size();
    auto r = recognize(text, "eng");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->entities.empty()) << text;
    EXPECT_EQ(host_->lines_after(mark, 2), (std::vector<std::string>{kFirstLine, "Recognized 0 entities. []\n"}));
  }
}

// Twenty-four words "de" joined by single spaces form one long entity. Its score must print
// through the exponent branch of shortest.
TEST_F(NerEndpoint, LongEntityScoresInExponentForm) {
  // Many words of one entity: the product of their scores falls below 0.0001.
  std::string text;
  for (int i = 0; i < 24; ++i) text += (i ? " de" : "de");
  const std::size_t mark = host_->lines().size();
  const auto entities = recognize_ok(text, "eng");
  auto small = std::find_if(entities.begin(), entities.end(), [](const auto& e) { return e.score < 1e-4; });
  ASSERT_NE(small, entities.end());
  const auto lines = host_->lines_after(mark, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(", score: " + shortest(small->score) + " }"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("e-5 }"), std::string::npos) << lines[1];
}

// Code 13 is gRPC INTERNAL. The empty and two-letter codes fail conversion, while "fra" converts
// but is not served.
TEST_F(NerEndpoint, LanguagesRefusedBeforeAnythingIsFetchedOrPrinted) {
  const std::pair<const char*, const char*> cases[] = {
      {"fra", "iso 639-3 code fra not a supported language"},
      {"en", "converting to language from iso 639-3 code en failed"},
      {"ENG", "converting to language from iso 639-3 code ENG failed"},
      {"", "converting to language from iso 639-3 code  failed"},
  };
  for (const auto& [language, message] : cases) {
    auto r = recognize("Angela Merkel met Emmanuel Macron.", language);
    ASSERT_FALSE(r.ok()) << language;
    EXPECT_EQ(r.error().status.code, 13);
    EXPECT_EQ(r.error().status.message, message);
  }
  // Since nothing was printed for the refused calls, the listing's line must be the very first
  // output line. The empty hub log shows nothing was fetched.
  ASSERT_TRUE(client::list_languages(host_->address()).ok());
  EXPECT_EQ(host_->lines_after(0, 1), (std::vector<std::string>{"Got a request to list all languages\n"}));
  EXPECT_TRUE(hub_.log().empty());
}

// A file the cache cannot provide fails the call like translation and
// summarization, with the cache's reason (an empty list would pass for a
// text without entities); as before, no line is printed.
TEST_F(NerEndpoint, FilesThatCannotBeHadFailTheCallWithoutALine) {
  const std::string text = "Angela Merkel met Emmanuel Macron in Paris on Monday.";
  // This first successful English call fills the cache that the corrupted-record case below relies
  // on.
  ASSERT_FALSE(recognize_ok(text, "eng").empty());
  auto expect_failure = [&](const std::string& language, const std::string& start) {
    auto r = recognize(text, language);
    ASSERT_FALSE(r.ok()) << language;
    EXPECT_EQ(r.error().status.code, 13);
    EXPECT_EQ(r.error().status.message.rfind(start, 0), 0u) << r.error().status.message;
    EXPECT_EQ(r.error().status.message.back(), ')') << r.error().status.message;
  };
  // Nothing printed by the failures: the next line is the listing's.
  auto expect_no_line_since = [&](std::size_t mark) {
    ASSERT_TRUE(client::list_languages(host_->address()).ok());
    EXPECT_EQ(host_->lines_after(mark, 1), (std::vector<std::string>{"Got a request to list all languages\n"}));
  };
  std::size_t mark = host_->lines().size();
  // Spanish without its configuration on the hub.
  fs::remove(hub_.root() / "xlm-roberta-large-finetuned-conll02-spanish" / "config.json");
  const std::string config = hub_->url() + "/xlm-roberta-large-finetuned-conll02-spanish/resolve/main/config.json";
  expect_failure("spa", "model file not available: " + config + " (HTTP status client error (404 Not Found) for url (" +
                            config + "))");
  // English, cached, with the record of its configuration damaged.
  fs::path record;
  // Looks for the .meta record beside the cached English configuration. Truncating it to half its
  // length makes the cache report it as invalid.
  for (const auto& e : fs::directory_iterator(cache_.path() / "xlm-roberta-ner-en" / "config"))
    if (e.path().extension() == ".meta") record = e.path();
  ASSERT_FALSE(record.empty());
  const std::string whole = read_file(record);
  std::ofstream(record, std::ios::trunc) << whole.substr(0, whole.size() / 2);
  const std::string en = hub_->url() + "/xlm-roberta-large-finetuned-conll03-english/resolve/main/";
  expect_failure("eng", "model file not available: " + en + "config.json (Cache is corrupted (invalid meta at \"" +
                            record.string() + "\": ");
  expect_no_line_since(mark);

  // Restoring the record makes English succeed again before the hub is stopped.
  std::ofstream(record, std::ios::trunc) << whole;
  ASSERT_FALSE(recognize_ok(text, "eng").empty());
  // The hub gone: English, cached, is not served either; the first file names the failure.
  hub_->stop();
  mark = host_->lines().size();
  expect_failure("eng", "model file not available: " + en + "sentencepiece.bpe.model (error sending request for url (" +
                            en + "sentencepiece.bpe.model): ");
  expect_no_line_since(mark);
}

// Larger than the fixture, so that a copy of the weights per build would show.
TEST_F(NerEndpoint, ConcurrentRecognitionsShareTheMappedWeights) {
  const fs::path tiny = fs::path(LH_REF_MODELS_DIR) / kFixture;
  const fs::path repo = hub_.root() / "xlm-roberta-large-finetuned-conll03-german";
  fs::remove_all(repo);
  // Widths 32 and 64 become 768 and 3072 across 8 layers per stack, so the weights are far larger
  // than the fixture's. write_scaled_model writes only the configuration and weights, so the
  // tokenizer is symlinked in.
  const std::uint64_t model_bytes =
      write_scaled_model(tiny, repo,
                         {{{32, 768}, {64, 3072}},
                          {{"hidden_size", 768}, {"intermediate_size", 3072}, {"num_hidden_layers", 8},
                           {"num_attention_heads", 12}},
                          8});
  fs::create_symlink(tiny / "sentencepiece.bpe.model", repo / "sentencepiece.bpe.model");
  const auto ref = ref_json(kFixture);
  std::vector<std::string> texts;
  for (const auto& c : ref["cases"]) texts.push_back(c["text"]);
  texts.push_back("Angela Merkel met Emmanuel Macron.");
  std::vector<std::vector<pb::ner::Entity>> expected;
  // Run one after another, these replies become the expected results that each concurrent reply
  // must match exactly.
  for (const auto& t : texts) expected.push_back(recognize_ok(t, "deu"));
  const std::uint64_t growth = concurrent_growth(
      *host_, texts.size(), [&](std::size_t i) { return recognize(texts[i], "deu"); },
      [&](std::size_t i, const rpc::CallResult<pb::ner::EntityRecognitionReply>& r) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->entities, expected[i]) << i;
      });
  // Resident anonymous memory must grow by less than half the weight file's size while all builds
  // run at once.
  expect_shared_weights(growth, model_bytes, texts.size());
}

}  // namespace
