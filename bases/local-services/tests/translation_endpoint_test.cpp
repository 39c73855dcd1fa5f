// Translation through the real endpoint: a gRPC client, the service host in
// a process of its own, the real download cache, and the test hub serving
// the tiny NLLB reference model.
#include <gtest/gtest.h>

#include <future>

#include "endpoint_support.hpp"
#include "nlp_tasks/translation_service/client.hpp"
#include "transformers/pipelines.hpp"

namespace {

using namespace endpoint;
namespace client = nlp_tasks::translation_service;

const char* const kFirstLine = "Got a request to translate text.\n";

// "Translated N characters in D\n" with N as given and D in duration notation.
void expect_second_line(const std::string& line, std::size_t bytes) {
  const std::string head = "Translated " + std::to_string(bytes) + " characters in ";
  ASSERT_EQ(line.rfind(head, 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  EXPECT_TRUE(is_duration(line.substr(head.size(), line.size() - head.size() - 1))) << line;
}

class TranslationEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<HostProcess>(host_env(cache_.path(), hub_->url())); }
  void TearDown() override {
    if (host_) {
      EXPECT_TRUE(host_->whole_lines());
    }
  }

  rpc::CallResult<pb::translation::TranslationReply> translate(const std::string& text, const std::string& from,
                                                               const std::string& to) {
    return client::translate(host_->address(), text, from, to);
  }

  // Translates and returns the reply and the two lines it printed.
  pb::translation::TranslationReply translate_ok(const std::string& text, const std::string& from,
                                                 const std::string& to) {
    const std::size_t mark = host_->lines().size();
    auto r = translate(text, from, to);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    auto lines = host_->lines_after(mark, 2);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0], kFirstLine);
      expect_second_line(lines[1], text.size());
      // The reply's whole seconds are those of the line's time, truncated.
      if (r.ok()) {
        EXPECT_EQ(r->duration, whole_seconds(line_duration(lines[1]))) << lines[1];
      }
    }
    return r.ok() ? *r : pb::translation::TranslationReply{};
  }

  FixtureHub hub_;
  TempDir cache_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(TranslationEndpoint, ListsThe194Languages) {
  auto r = client::list_languages(host_->address());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& data = r->data;
  ASSERT_EQ(data.size(), 194u);
  EXPECT_EQ(data[0], (pb::translation::Language{"English", "eng"}));
  EXPECT_EQ(data[9], (pb::translation::Language{"Dutch", "nld"}));
  EXPECT_EQ(data[10], (pb::translation::Language{"Achinese", "ace"}));
  EXPECT_EQ(data[193], (pb::translation::Language{"Zulu", "zul"}));
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i].code == "lao") {
      EXPECT_EQ(data[i + 1], (pb::translation::Language{"Latvian", "lav"}));
    }
  }
  EXPECT_EQ(host_->lines_after(0, 1), (std::vector<std::string>{"Got a request to list all languages\n"}));
  EXPECT_TRUE(hub_.log().empty());
}

TEST_F(TranslationEndpoint, ReferenceTranslationsOfTheFixture) {
  const auto ref = ref_json("nllb-200-tiny");
  // FLORES-200 code of the reference → the table's ISO 639-3 code.
  const std::map<std::string, std::string> iso = {
      {"eng_Latn", "eng"}, {"fra_Latn", "fra"}, {"deu_Latn", "deu"}, {"nld_Latn", "nld"}, {"spa_Latn", "spa"}};
  bool first = true;
  for (const auto& c : ref["cases"]) {
    const std::string text = c["text"];
    hub_->clear_requests();
    auto reply = translate_ok(text, iso.at(c["src_lang"]), iso.at(c["tgt_lang"]));
    const auto& chunks = c["service_chunks"];
    ASSERT_EQ(reply.translations.size(), chunks["chunks"].size()) << text;
    EXPECT_EQ(reply.translations[0].source, chunks["chunks"][0].get<std::string>());
    EXPECT_EQ(reply.translations[0].translation, chunks["translation"].get<std::string>()) << text;
    std::string service4;
    for (const auto& g : c["generate"])
      if (g["name"] == "service4") service4 = g["text"];
    EXPECT_EQ(reply.translations[0].translation, service4);
    EXPECT_EQ(reply.length, text.size());
    // The four files in their order; the configuration by its raw address.
    const std::string repo = std::string("/datasets/") + kNllbRepo;
    const std::vector<std::string> files = {repo + "/resolve/main/tokenizer.json", repo + "/raw/main/config.json",
                                            repo + "/resolve/main/model.safetensors",
                                            repo + "/resolve/main/sentencepiece.bpe.model"};
    std::vector<std::string> asked = hub_.files_asked();
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    EXPECT_EQ(asked, files) << (first ? "downloaded" : "cached");
    first = false;
  }
}

TEST_F(TranslationEndpoint, ChunksLengthsAndLanguagesTheModelRefuses) {
  // No chunks, but the files are fetched and the model built all the same.
  for (const std::string text : {"", " \n\t  \r\n "}) {
    auto reply = translate_ok(text, "eng", "fra");
    EXPECT_TRUE(reply.translations.empty());
    EXPECT_EQ(reply.length, text.size());
  }

  const std::string one = "The package manager could not find the requested file.";
  auto padded = translate_ok("  \n" + one + " \n", "eng", "fra");
  ASSERT_EQ(padded.translations.size(), 1u);
  EXPECT_EQ(padded.translations[0].source, one);
  const std::string expected = padded.translations[0].translation;

  // Two paragraphs, together over 512 characters, each under: one chunk each,
  // each translated as it would be alone.
  std::string p1, p2;
  while (p1.size() < 300) p1 += (p1.empty() ? "" : " ") + one;
  while (p2.size() < 300) p2 += (p2.empty() ? "" : " ") + std::string("The files are copied into the folder.");
  auto two = translate_ok(p1 + "\n\n" + p2, "eng", "deu");
  ASSERT_EQ(two.translations.size(), 2u);
  EXPECT_EQ(two.translations[0].source, p1);
  EXPECT_EQ(two.translations[1].source, p2);
  EXPECT_EQ(two.translations[0].translation, translate_ok(p1, "eng", "deu").translations.at(0).translation);
  EXPECT_EQ(two.translations[1].translation, translate_ok(p2, "eng", "deu").translations.at(0).translation);

  // Lengths count bytes.
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "\xD0\xB6";  // ж
  auto cyr = translate_ok(cyrillic, "rus", "eng");
  EXPECT_EQ(cyr.length, 200u);
  ASSERT_EQ(cyr.translations.size(), 1u);
  EXPECT_EQ(cyr.translations[0].source, cyrillic);

  // The same language on both sides is translated like any pair.
  EXPECT_EQ(translate_ok(one, "eng", "eng").translations.size(), 1u);

  // Nepali and Yiddish have no code the model takes: empty translations, and success.
  for (const auto& [from, to] : {std::pair{"eng", "npi"}, std::pair{"yid", "eng"}}) {
    auto refused = translate_ok(p1 + "\n\n" + p2, from, to);
    ASSERT_EQ(refused.translations.size(), 2u);
    for (const auto& chunk : refused.translations) EXPECT_EQ(chunk.translation, "") << from << " " << to;
    EXPECT_EQ(refused.translations[0].source, p1);
  }
  EXPECT_EQ(translate_ok(one, "eng", "fra").translations.at(0).translation, expected);
}

TEST_F(TranslationEndpoint, CodesRefusedBeforeAnythingIsFetchedOrPrinted) {
  struct Case {
    const char *from, *to, *message;
  };
  const Case cases[] = {
      {"NLD", "eng", "converting to language from iso 639-3 code NLD failed"},
      {"en", "fra", "converting to language from iso 639-3 code en failed"},
      {"lat", "fra", "iso 639-3 code lat not a supported language"},
      {"eng", "xyz", "converting to language from iso 639-3 code xyz failed"},
      {"eng", "swa", "iso 639-3 code swa not a supported language"},
      {"xyz", "swa", "converting to language from iso 639-3 code xyz failed"},  // from first
  };
  for (const auto& c : cases) {
    auto r = translate("Hallo", c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.from << " " << c.to;
    EXPECT_EQ(r.error().status.code, 13);
    EXPECT_EQ(r.error().status.message, c.message);
  }
  // A later call's line is the first one printed.
  ASSERT_TRUE(client::list_languages(host_->address()).ok());
  EXPECT_EQ(host_->lines_after(0, 1), (std::vector<std::string>{"Got a request to list all languages\n"}));
  EXPECT_TRUE(hub_.log().empty());
}

TEST_F(TranslationEndpoint, HubUnreachableFailsAfterTheFirstLineEvenWithTheFilesCached) {
  translate_ok("Hallo Welt.", "deu", "eng");
  hub_->stop();
  const std::size_t mark = host_->lines().size();
  auto r = translate("Hallo Welt.", "deu", "eng");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 13);
  // The first file, and the cache's reason after it.
  const std::string vocab = hub_->url() + "/datasets/" + kNllbRepo + "/resolve/main/tokenizer.json";
  EXPECT_EQ(r.error().status.message.rfind(
                "model file not available: " + vocab + " (error sending request for url (" + vocab + "): ", 0),
            0u)
      << r.error().to_string();
  EXPECT_EQ(r.error().status.message.back(), ')') << r.error().to_string();
  // Once more, so that a stray second line would have come by now.
  ASSERT_FALSE(translate("Hallo Welt.", "deu", "eng").ok());
  EXPECT_EQ(host_->lines_after(mark, 2), (std::vector<std::string>{kFirstLine, kFirstLine}));
}

// A hub address with credentials ("user:token@"): the files come, the
// token is written nowhere in the cache, and no failure names it; the cache
// is this user's alone.
TEST_F(TranslationEndpoint, HubCredentialsNeverAtRestNorInFailures) {
  const std::string secret = "hf_t0kenValue";
  const std::string bare = hub_->url();
  const std::string with_credentials = "http://reader:" + secret + "@" + bare.substr(std::string("http://").size());
  TempDir cache;
  HostProcess host(host_env(cache.path(), with_credentials));
  auto r = client::translate(host.address(), "Hallo Welt.", "deu", "eng");
  ASSERT_TRUE(r.ok()) << r.error().to_string();

  fs::remove(hub_.root() / "datasets" / kNllbRepo / "config.json");
  const std::string config = bare + "/datasets/" + kNllbRepo + "/raw/main/config.json";
  r = client::translate(host.address(), "Hallo Welt.", "deu", "eng");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.message, "model file not available: " + config +
                                          " (HTTP status client error (404 Not Found) for url (" + config + "))");
  hub_->stop();
  r = client::translate(host.address(), "Hallo Welt.", "deu", "eng");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.message.find(secret), std::string::npos) << r.error().status.message;
  EXPECT_EQ(r.error().status.message.rfind("model file not available: " + bare + "/datasets/", 0), 0u)
      << r.error().status.message;
  host.stop();
  EXPECT_EQ(host.errors().find(secret), std::string::npos) << host.errors();

  std::size_t files = 0;
  EXPECT_EQ(fs::status(cache.path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& e : fs::recursive_directory_iterator(cache.path())) {
    EXPECT_EQ(e.path().string().find(secret), std::string::npos) << e.path();
    const auto mode = fs::symlink_status(e.path()).permissions() & fs::perms::all;
    if (e.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all) << e.path();
      continue;
    }
    ++files;
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << e.path();
    EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 12u) << "four files, each with its record and lock";
}

TEST_F(TranslationEndpoint, DamagedModelFileInTheCache) {
  const std::string text = "The package manager could not find the requested file.";
  const auto good = translate_ok(text, "eng", "fra");
  // The cached weights: the one file in their key's folder without a suffix.
  fs::path weights;
  for (const auto& e : fs::directory_iterator(cache_.path() / "nllb200-1_3b/model")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".meta") || name.ends_with(".lock")) continue;
    weights = e.path();
  }
  ASSERT_FALSE(weights.empty());
  {
    std::fstream f(weights, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.write("\xff\xff\xff\xff\xff\xff\xff\x7f{garbage", 16);
  }
  // What the library itself says of that file.
  transformers::TranslationPipelineOptions o;
  const fs::path fixture = fs::path(LH_REF_MODELS_DIR) / "nllb-200-tiny";
  o.weights = weights.string();
  o.config = (fixture / "config.json").string();
  o.vocab = (fixture / "tokenizer.json").string();
  o.merges = (fixture / "sentencepiece.bpe.model").string();
  o.source_languages = o.target_languages = {"eng_Latn", "fra_Latn"};
  auto library = transformers::TranslationPipeline::build(o);
  ASSERT_FALSE(library.ok());

  const std::size_t mark = host_->lines().size();
  auto r = translate(text, "eng", "fra");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status.code, 13);
  EXPECT_EQ(r.error().status.message, library.error());
  EXPECT_EQ(host_->lines_after(mark, 1), (std::vector<std::string>{kFirstLine}));

  // With the damaged copy gone, the next call fetches it again and succeeds.
  fs::remove(weights);
  EXPECT_EQ(translate_ok(text, "eng", "fra").translations, good.translations);
}

// Larger than the fixture, so that a copy of the weights per build would show.
TEST_F(TranslationEndpoint, ConcurrentTranslationsShareTheMappedWeights) {
  const fs::path repo = hub_.root() / "datasets" / "tests" / "nllb-medium";
  const fs::path tiny = fs::path(LH_REF_MODELS_DIR) / "nllb-200-tiny";
  const std::uint64_t model_bytes = write_scaled_model(
      tiny, repo,
      {{{32, 512}, {64, 2048}},
       {{"d_model", 512}, {"encoder_ffn_dim", 2048}, {"decoder_ffn_dim", 2048}, {"encoder_layers", 6},
        {"decoder_layers", 6}, {"encoder_attention_heads", 8}, {"decoder_attention_heads", 8}, {"max_length", 24}},
       6});
  for (const char* f : {"tokenizer.json", "sentencepiece.bpe.model"}) fs::create_symlink(tiny / f, repo / f);
  host_.reset();
  auto env = host_env(cache_.path(), hub_->url());
  env["LEXICONHAVEN_NLLB_REPO"] = "tests/nllb-medium";
  host_ = std::make_unique<HostProcess>(env);

  const std::vector<std::pair<std::string, std::string>> requests = {
      {"eng", "fra"}, {"deu", "eng"}, {"nld", "spa"}, {"eng", "deu"},
      {"fra", "eng"}, {"spa", "nld"}, {"rus", "eng"}, {"eng", "ita"}};
  const std::string text = "The files are copied into the folder.";
  // One at a time first: the expected answers, the files in the cache, and a host whose pools are warm.
  std::vector<std::vector<pb::translation::TranslationChunk>> expected;
  for (const auto& [from, to] : requests) expected.push_back(translate_ok(text, from, to).translations);
  const std::size_t mark = host_->lines().size();
  const std::uint64_t growth = concurrent_growth(
      *host_, requests.size(),
      [&](std::size_t i) { return translate(text, requests[i].first, requests[i].second); },
      [&](std::size_t i, const rpc::CallResult<pb::translation::TranslationReply>& r) {
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->translations, expected[i]) << i;
      });
  // Sixteen whole lines: eight first lines and eight second lines, in some order.
  auto lines = host_->lines_after(mark, 16);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kFirstLine)), 8);
  expect_shared_weights(growth, model_bytes, requests.size());
}

}  // namespace
