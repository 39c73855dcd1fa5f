// Summarization through the real endpoint: a gRPC client, the service host in
// a process of its own, the real download cache, and the test hub serving
// the tiny reference models of the five families.
#include <gtest/gtest.h>

#include <future>

#include "endpoint_support.hpp"
#include "nlp_tasks/summarization_service/client.hpp"

namespace {

using namespace endpoint;
namespace client = nlp_tasks::summarization_service;

const char* const kFirstLine = "Got a request to summarize text.\n";

// The reference summary of the family's first case under the service's
// settings (3 beams, 56 to 142 tokens, no repeated 3-grams, early stopping),
// and the text it was made from as the service receives it.
struct Reference {
  std::string text, summary;
};

Reference reference(const std::string& folder, std::size_t which = 0) {
  const auto ref = ref_json(folder);
  const auto& c = ref["cases"][which];
  Reference r;
  r.text = c["text"];
  // T5's cases carry the prefix its pipeline puts before every text.
  const std::string prefix = "summarize: ";
  if (folder == "t5-base-tiny" && r.text.rfind(prefix, 0) == 0) r.text.erase(0, prefix.size());
  for (const auto& g : c["generate"]) {
    if (g["name"] == "beam3") r.summary = g["text"];
  }
  EXPECT_EQ(c["generate"][0]["kwargs"]["min_length"], 56);
  return r;
}

class SummarizationEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<HostProcess>(host_env(cache_.path(), hub_->url())); }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->whole_lines());
    }
  }

  rpc::CallResult<pb::summarization::SummarizationReply> summarize(const std::string& text, const std::string& model) {
    return client::summarize(host_->address(), text, model);
  }

  // Summarizes and checks the two lines, byte for byte up to the duration.
  pb::summarization::SummarizationReply summarize_ok(const std::string& text, const std::string& model) {
    const std::size_t mark = host_->lines().size();
    auto r = summarize(text, model);
    EXPECT_TRUE(r.ok()) << model << ": " << (r.ok() ? "" : r.error().to_string());
    auto lines = host_->lines_after(mark, 2);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0], kFirstLine);
      const std::string head = "Summarized " + std::to_string(text.size()) + " characters using " + model + " in ";
      EXPECT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
      if (lines[1].rfind(head, 0) == 0) {
        EXPECT_TRUE(is_duration(lines[1].substr(head.size(), lines[1].size() - head.size() - 1))) << lines[1];
      }
      EXPECT_EQ(lines[1].back(), '\n');
      // The reply's whole seconds are those of the line's time, truncated.
      if (r.ok()) {
        EXPECT_EQ(r->duration, whole_seconds(line_duration(lines[1]))) << lines[1];
      }
    }
    return r.ok() ? *r : pb::summarization::SummarizationReply{};
  }

  // The files one call asked the hub for, redirects left out, repeats kept.
  std::vector<std::string> asked_by(const std::function<void()>& call) {
    hub_->clear_requests();
    call();
    return hub_.files_asked();
  }

  FixtureHub hub_;
  TempDir cache_;
  std::unique_ptr<HostProcess> host_;
};

std::string file(const std::string& repo, const std::string& name) { return "/" + repo + "/resolve/main/" + name; }

TEST_F(SummarizationEndpoint, TheFiveFamiliesGiveTheirReferenceSummaries) {
  const std::string longt5 = kLongT5Repo;
  struct Case {
    const char* model;
    const char* folder;
    std::vector<std::string> files;  // as asked when they are cached already
  };
  const std::vector<Case> cases = {
      {"BART", "bart-large-cnn-tiny",
       {file("roberta-large", "vocab.json"), file("facebook/bart-large-cnn", "config.json"),
        file("facebook/bart-large-cnn", "model.safetensors"), file("roberta-large", "merges.txt")}},
      {"T5", "t5-base-tiny",
       {file("t5-base", "spiece.model"), file("t5-base", "config.json"), file("t5-base", "model.safetensors")}},
      {"LongT5", "long-t5-tglobal-tiny",
       {file(longt5, "spiece.model"), file(longt5, "config.json"), file(longt5, "model.safetensors")}},
      // Pegasus asks for its SentencePiece model twice: once as vocabulary, once as merges.
      {"Pegasus", "pegasus-cnn_dailymail-tiny",
       {file("google/pegasus-cnn_dailymail", "spiece.model"), file("google/pegasus-cnn_dailymail", "config.json"),
        file("google/pegasus-cnn_dailymail", "model.safetensors"), file("google/pegasus-cnn_dailymail", "spiece.model")}},
      // ProphetNet has no merges.
      {"ProphetNet", "prophetnet-large-uncased-cnndm-tiny",
       {file("microsoft/prophetnet-large-uncased-cnndm", "prophetnet.tokenizer"),
        file("microsoft/prophetnet-large-uncased-cnndm", "config.json"),
        file("microsoft/prophetnet-large-uncased-cnndm", "model.safetensors")}},
  };
  for (const auto& c : cases) {
    for (std::size_t which = 0; which < 2; ++which) {
      const auto ref = reference(c.folder, which);
      pb::summarization::SummarizationReply reply;
      auto asked = asked_by([&] { reply = summarize_ok(ref.text, c.model); });
      EXPECT_EQ(reply.summary, ref.summary) << c.model << " case " << which;
      EXPECT_EQ(reply.length, ref.text.size());
      // The first call also downloads, which asks for each file once more.
      if (which == 1) {
        EXPECT_EQ(asked, c.files) << c.model;
      }
    }
  }
  // Four families at once, each with its own model.
  std::vector<std::future<rpc::CallResult<pb::summarization::SummarizationReply>>> calls;
  for (std::size_t i = 1; i < cases.size(); ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return summarize(reference(cases[i].folder).text, cases[i].model);
    }));
  }
  for (std::size_t i = 1; i < cases.size(); ++i) {
    auto r = calls[i - 1].get();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->summary, reference(cases[i].folder).summary) << cases[i].model;
  }
}

TEST_F(SummarizationEndpoint, NamesThatSelectBart) {
  const auto bart = reference("bart-large-cnn-tiny");
  const std::vector<std::string> bart_files = {file("roberta-large", "vocab.json"),
                                               file("facebook/bart-large-cnn", "config.json"),
                                               file("facebook/bart-large-cnn", "model.safetensors"),
                                               file("roberta-large", "merges.txt")};
  summarize_ok(bart.text, "BART");  // the files in the cache
  for (const std::string name : {"t5", "", "bart", "Pegasus ", "longt5"}) {
    pb::summarization::SummarizationReply reply;
    auto asked = asked_by([&] { reply = summarize_ok(bart.text, name); });
    EXPECT_EQ(reply.summary, bart.summary) << "[" << name << "]";
    EXPECT_EQ(asked, bart_files) << "[" << name << "]";
  }
  // Only the two spaces between "using" and "in" for the empty name.
  const std::size_t mark = host_->lines().size();
  ASSERT_TRUE(summarize("x", "").ok());
  auto lines = host_->lines_after(mark, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("Summarized 1 characters using  in ", 0), 0u) << lines[1];
}

TEST_F(SummarizationEndpoint, EmptyTextIsSummarized) {
  for (const char* model : {"BART", "T5"}) {
    auto reply = summarize_ok("", model);
    EXPECT_EQ(reply.length, 0u);
  }
}

TEST_F(SummarizationEndpoint, MissingFiles) {
  const auto bart = reference("bart-large-cnn-tiny");
  // Without the merges the BART pipeline refuses to be built.
  fs::remove(hub_.root() / "roberta-large" / "merges.txt");
  std::size_t mark = host_->lines().size();
  auto r = summarize(bart.text, "BART");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 13);
  EXPECT_EQ(r.error().status.message, "No merges specified!");
  EXPECT_EQ(host_->lines_after(mark, 1), (std::vector<std::string>{kFirstLine}));

  // Without its configuration: status 13 after the first line, and no model is built.
  fs::remove(hub_.root() / "t5-base" / "config.json");
  mark = host_->lines().size();
  r = summarize(bart.text, "T5");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 13);
  const std::string config = hub_->url() + "/t5-base/resolve/main/config.json";
  EXPECT_EQ(r.error().status.message, "model file not available: " + config +
                                          " (HTTP status client error (404 Not Found) for url (" + config + "))");
  ASSERT_FALSE(summarize(bart.text, "T5").ok());
  EXPECT_EQ(host_->lines_after(mark, 2), (std::vector<std::string>{kFirstLine, kFirstLine}));
}

TEST_F(SummarizationEndpoint, HubUnreachableFailsAfterTheFirstLineEvenWithTheFilesCached) {
  const auto pegasus = reference("pegasus-cnn_dailymail-tiny");
  summarize_ok(pegasus.text, "Pegasus");
  hub_->stop();
  const std::size_t mark = host_->lines().size();
  for (int i = 0; i < 2; ++i) {
    auto r = summarize(pegasus.text, "Pegasus");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status.code, 13);
  }
  EXPECT_EQ(host_->lines_after(mark, 2), (std::vector<std::string>{kFirstLine, kFirstLine}));
}

// Larger than the fixture, so that a copy of the weights per build would show.
TEST_F(SummarizationEndpoint, ConcurrentSummariesShareTheMappedWeights) {
  const fs::path tiny = fs::path(LH_REF_MODELS_DIR) / "bart-large-cnn-tiny";
  const fs::path repo = hub_.root() / "facebook" / "bart-large-cnn";
  fs::remove_all(repo);
  const std::uint64_t model_bytes = write_scaled_model(
      tiny, repo,
      {{{32, 512}, {64, 4096}},
       {{"d_model", 512}, {"encoder_ffn_dim", 4096}, {"decoder_ffn_dim", 4096}, {"encoder_layers", 6},
        {"decoder_layers", 6}, {"encoder_attention_heads", 8}, {"decoder_attention_heads", 8}},
       6});
  const std::vector<std::string> texts = {reference("bart-large-cnn-tiny", 0).text, reference("bart-large-cnn-tiny", 1).text,
                                          "The dam was inspected twice this year.", "Cars and trucks by 2035."};
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(summarize_ok(t, "BART").summary);
  const std::uint64_t growth = concurrent_growth(
      *host_, texts.size(), [&](std::size_t i) { return summarize(texts[i], "BART"); },
      [&](std::size_t i, const rpc::CallResult<pb::summarization::SummarizationReply>& r) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->summary, expected[i]) << i;
      });
  expect_shared_weights(growth, model_bytes, texts.size());
}

}  // namespace
