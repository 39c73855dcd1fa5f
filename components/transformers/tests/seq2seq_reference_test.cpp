// The encoder-decoder families against the tiny reference models: token ids,
// encoder states, decoder logits, every generation case and its text, as the
// independent implementation computed them (fixtures/<model>/ref.json).
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "generation/generation.hpp"
#include "models/family.hpp"
#include "test_support.hpp"
#include "transformers/pipelines.hpp"

using namespace transformers;
using nlohmann::json;

namespace {

// LH_REF_MODELS_DIR comes from the build.
const std::string kDir = LH_REF_MODELS_DIR;

// folder is the fixture directory under kDir, family is the name given to find_family, and vocab
// and merges are the file names passed to the tokenizer loader.
struct Family {
  const char* folder;
  const char* family;
  const char* vocab;
  const char* merges;  // "" when the tokenizer has none
  // The reference's one-pass forced_prefix logits are the model's. Not for
  // ProphetNet: summarization_families_test.cpp says why and checks its one pass.
  bool one_pass_reference = true;
};

// One row per family; the other encoder-decoder families add theirs.
const Family kFamilies[] = {
    {"nllb-200-tiny", "NLLB", "tokenizer.json", "sentencepiece.bpe.model"},
    {"bart-large-cnn-tiny", "Bart", "vocab.json", "merges.txt"},
    {"pegasus-cnn_dailymail-tiny", "Pegasus", "spiece.model", "spiece.model"},
    {"t5-base-tiny", "T5", "spiece.model", ""},
    {"long-t5-tglobal-tiny", "LongT5", "spiece.model", ""},
    {"prophetnet-large-uncased-cnndm-tiny", "ProphetNet", "prophetnet.tokenizer", "", false},
};

std::string path(const Family& f, const std::string& file) { return kDir + "/" + f.folder + "/" + file; }

// The tolerance is relative for |b| of at least 1 and absolute below that: b = 250 allows 0.025,
// while b = 0.3 allows 1e-4.
bool close(double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(1.0, std::abs(b)); }

// EXPECT_PRED2 prints both values when the check fails.
#define EXPECT_CLOSE(a, b) EXPECT_PRED2(close, a, b)

struct Loaded {
  models::Built build;
  std::shared_ptr<const Tokenizer> tokenizer;
  json ref;
};

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function with a value. A
// failure leaves build or tokenizer empty, and the tests check both with ASSERT before use.
Loaded load(const Family& f) {
  Loaded l;
  l.ref = json::parse(transformers::testing::slurp(path(f, "ref.json")));
  auto file = SafeTensors::open(path(f, "model.safetensors"));
  EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
  const auto* family = models::find_family(f.family);
  EXPECT_NE(family, nullptr);
  if (!family) return l;
  auto b = models::build_model(*family, path(f, "config.json"), *file, at::kCPU);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
  if (b.ok()) l.build = std::move(*b);
  // An empty merges name becomes an empty path, not kDir/folder/.
  auto tok = load_tokenizer(family->tokenizer, {path(f, f.vocab), *f.merges ? path(f, f.merges) : ""});
  EXPECT_TRUE(tok.ok()) << (tok.ok() ? "" : tok.error());
  if (tok.ok()) l.tokenizer = *tok;
  return l;
}

// A batch of one: shape [1, n] of int64 ids.
at::Tensor ids_tensor(const json& ids) {
  std::vector<int64_t> v = ids.get<std::vector<int64_t>>();
  return at::tensor(v, at::TensorOptions().dtype(at::kLong)).view({1, -1});
}

// The configuration's settings with the case's generate() arguments over them.
GenerationConfig settings(const GenerationConfig& defaults, const json& kwargs) {
  // An argument this switch does not know fails the test, so a new argument in ref.json cannot be
  // silently ignored.
  GenerationConfig g = defaults;
  for (auto& [k, v] : kwargs.items()) {
    if (k == "num_beams") g.num_beams = v;
    else if (k == "max_length") g.max_length = v;
    else if (k == "min_length") g.min_length = v;
    else if (k == "no_repeat_ngram_size") g.no_repeat_ngram_size = v;
    else if (k == "early_stopping") g.early_stopping = v;
    else if (k == "length_penalty") g.length_penalty = v;
    else if (k == "do_sample") g.do_sample = v;
    else if (k == "num_return_sequences") g.num_return_sequences = v;
    else if (k == "forced_bos_token_id") g.forced_bos_token_id = v.get<int64_t>();
    else ADD_FAILURE() << "unknown generate argument " << k;
  }
  return g;
}

class Reference : public ::testing::TestWithParam<Family> {};

TEST_P(Reference, TokensStatesLogitsAndGenerations) {
  const Family& f = GetParam();
  Loaded l = load(f);
  ASSERT_TRUE(l.build.seq2seq && l.tokenizer);
  Seq2SeqModel& model = *l.build.seq2seq;
  for (const auto& c : l.ref["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text.substr(0, 40));
    // A case without src_lang encodes with an empty language.
    auto ids = l.tokenizer->encode(text, c.value("src_lang", ""));
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(std::vector<int64_t>(ids->begin(), ids->end()), c["input_ids"].get<std::vector<int64_t>>());

    at::Tensor input = ids_tensor(c["input_ids"]);
    // An all-ones mask: one sequence with no padding.
    at::Tensor mask = at::ones_like(input);
    at::Tensor enc = model.encode(input, mask);
    const json& es = c["encoder_last_hidden_state"];
    ASSERT_EQ(enc.sizes().vec(), es["shape"].get<std::vector<int64_t>>());
    // The first 8 and last 8 flattened values, plus the sum and the absolute sum, check the whole
    // state without storing it in ref.json. The indexing needs at least 8 elements.
    at::Tensor flat = enc.flatten().contiguous();
    const int64_t n = flat.numel();
    for (int64_t i = 0; i < 8; ++i) {
      EXPECT_CLOSE(flat[i].item<double>(), es["first8"][i].get<double>());
      EXPECT_CLOSE(flat[n - 8 + i].item<double>(), es["last8"][i].get<double>());
    }
    // The sums are taken in double, so accumulation error in float does not eat into the
    // tolerance.
    at::Tensor wide = flat.to(at::kDouble);
    EXPECT_CLOSE(wide.sum().item<double>(), es["sum"].get<double>());
    EXPECT_CLOSE(wide.abs().sum().item<double>(), es["abs_sum"].get<double>());

    const json& first = c["first_decoder_step"];
    // decode gives [batch, positions, vocab]. The first [0] picks the batch row and the second
    // picks position 0, leaving one logit per vocabulary entry.
    at::Tensor logits = model.decode(ids_tensor(first["decoder_input_ids"]), enc, mask, nullptr)[0][0];
    // topk returns the five largest logits in descending order, and each rank's id and value are
    // compared with the reference's pair.
    auto [values, top] = logits.topk(5);
    for (int64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(top[i].item<int64_t>(), first["top5"][i][0].get<int64_t>());
      EXPECT_CLOSE(values[i].item<double>(), first["top5"][i][1].get<double>());
    }
    // The logits' length must equal the vocabulary size from config.json.
    EXPECT_EQ(logits.size(0), l.ref["config_vocab_size"].get<int64_t>());
    // logsumexp covers every logit, so it catches differences outside the top five.
    EXPECT_CLOSE(logits.to(at::kDouble).logsumexp(0).item<double>(), first["logsumexp"].get<double>());

    const json& forced = c["forced_prefix"];
    if (f.one_pass_reference) {
      // The whole forced prefix is decoded in one call, and every position is checked against the
      // reference.
      at::Tensor all = model.decode(ids_tensor(forced["decoder_input_ids"]), enc, mask, nullptr)[0];
      ASSERT_EQ(all.size(0), static_cast<int64_t>(forced["argmax"].size()));
      for (int64_t p = 0; p < all.size(0); ++p) {
        EXPECT_EQ(all[p].argmax().item<int64_t>(), forced["argmax"][p].get<int64_t>()) << "position " << p;
        EXPECT_CLOSE(all[p].max().item<double>(), forced["max_logit"][p].get<double>());
        EXPECT_CLOSE(all[p].to(at::kDouble).logsumexp(0).item<double>(), forced["logsumexp"][p].get<double>());
      }
    }

    for (const auto& g : c["generate"]) {
      SCOPED_TRACE(g["name"].get<std::string>());
      GenerationConfig s = settings(l.build.defaults, g["kwargs"]);
      auto out = generate(model, input, mask, s);
      ASSERT_TRUE(out.ok()) << out.error();
      // Only the first returned sequence is compared.
      const auto& tokens = out->front().tokens;
      EXPECT_EQ(tokens, g["output_ids"].get<std::vector<int64_t>>());
      std::vector<int> narrow(tokens.begin(), tokens.end());
      // The tokens are narrowed to int for decode, and the decoded text is cleaned up before
      // comparison with the reference text.
      EXPECT_EQ(clean_up_tokenization(l.tokenizer->decode(narrow, true)), g["text"].get<std::string>());
    }
  }
}

// Decoding without the cache computes every step from the whole sequence:
// the same tokens come out.
TEST_P(Reference, UncachedDecodingAgrees) {
  const Family& f = GetParam();
  Loaded l = load(f);
  ASSERT_TRUE(l.build.seq2seq);
  const json& c = l.ref["cases"][0];
  at::Tensor input = ids_tensor(c["input_ids"]);
  for (const auto& g : c["generate"]) {
    GenerationConfig s = settings(l.build.defaults, g["kwargs"]);
    // The caps keep the uncached run short, since it recomputes the whole sequence at every step:
    // a max_length of 142 becomes 30 and a min_length of 56 becomes 10.
    s.max_length = std::min<int64_t>(s.max_length, 30);
    s.min_length = std::min<int64_t>(s.min_length, 10);
    auto cached = generate(*l.build.seq2seq, input, at::ones_like(input), s);
    // The cache setting is the only difference between the two runs.
    s.use_cache = false;
    auto uncached = generate(*l.build.seq2seq, input, at::ones_like(input), s);
    ASSERT_TRUE(cached.ok() && uncached.ok());
    EXPECT_EQ(cached->front().tokens, uncached->front().tokens) << g["name"];
  }
}

INSTANTIATE_TEST_SUITE_P(Families, Reference, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, so
                           // "nllb-200-tiny" becomes "nllb_200_tiny".
                           std::string n = info.param.folder;
                           for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The pipelines with the services' settings give the reference texts.
TEST(Pipelines, TranslationGivesTheServiceCaseTexts) {
  const Family& f = kFamilies[0];
  json ref = json::parse(transformers::testing::slurp(path(f, "ref.json")));
  TranslationPipelineOptions o;
  o.weights = path(f, "model.safetensors");
  o.config = path(f, "config.json");
  o.vocab = path(f, "tokenizer.json");
  // NLLB's merges option takes the SentencePiece model file.
  o.merges = path(f, "sentencepiece.bpe.model");
  // The same five languages are allowed on both sides. The checks at the end use a target and a
  // source outside this list.
  o.source_languages = o.target_languages = {"eng_Latn", "deu_Latn", "fra_Latn", "nld_Latn", "spa_Latn"};
  // The translation service's settings; the length limit is config.json's.
  o.generation.num_beams = 4;
  o.generation.early_stopping = true;
  o.generation.length_penalty = 1.0;
  o.generation.no_repeat_ngram_size = 0;
  o.generation.min_length = 0;
  o.generation.repetition_penalty = 1.0;
  o.generation.do_sample = false;
  o.generation.num_return_sequences = 1;
  o.device = Device::Mps;  // no Apple GPU here: the CPU
  auto p = TranslationPipeline::build(o);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->generation().num_beams, 4);
  // 200 is not set in these options.
  EXPECT_EQ(p->generation().max_length, 200);
  for (const auto& c : ref["cases"]) {
    // Each case's chunks are translated in one call, which returns a single text.
    auto out = p->translate(c["service_chunks"]["chunks"].get<std::vector<std::string>>(), c["src_lang"], c["tgt_lang"]);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front(), c["service_chunks"]["translation"].get<std::string>());
  }
  auto refused = p->translate({"Hallo"}, "deu_Latn", "ita_Latn");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("ita_Latn"), std::string::npos);
  EXPECT_FALSE(p->translate({"Hallo"}, "npi_Deva", "eng_Latn").ok());
}

// These are the settings of the reference's "beam3" case, the only one the summarization test
// compares.
GenerationSettings service_settings() {
  GenerationSettings g;
  g.min_length = 56;
  g.max_length = 142;
  g.num_beams = 3;
  g.early_stopping = true;
  g.length_penalty = 1.0;
  g.no_repeat_ngram_size = 3;
  return g;
}

TEST(Pipelines, SummarizationGivesTheBeamCaseTexts) {
  // Bart and Pegasus. Pegasus passes spiece.model as both vocab and merges.
  for (const Family& f : {kFamilies[1], kFamilies[2]}) {
    SCOPED_TRACE(f.folder);
    json ref = json::parse(transformers::testing::slurp(path(f, "ref.json")));
    SummarizationPipelineOptions o;
    o.family = f.family;
    o.weights = path(f, "model.safetensors");
    o.config = path(f, "config.json");
    o.vocab = path(f, f.vocab);
    o.merges = path(f, f.merges);
    o.generation = service_settings();
    auto p = SummarizationPipeline::build(o);
    ASSERT_TRUE(p.ok()) << p.error();
    for (const auto& c : ref["cases"]) {
      auto out = p->summarize({c["text"].get<std::string>()});
      ASSERT_TRUE(out.ok()) << out.error();
      for (const auto& g : c["generate"]) {
        // Cases generated with other settings are not compared.
        if (g["name"] == "beam3") EXPECT_EQ(out->front(), g["text"].get<std::string>());
      }
    }
  }
}

TEST(Pipelines, BartWithoutMergesIsRefused) {
  const Family& f = kFamilies[1];
  SummarizationPipelineOptions o;
  o.family = "Bart";
  o.weights = path(f, "model.safetensors");
  o.config = path(f, "config.json");
  o.vocab = path(f, "vocab.json");
  auto p = SummarizationPipeline::build(o);
  ASSERT_FALSE(p.ok());
  // With merges left unset, build must fail with exactly this text.
  EXPECT_EQ(p.error(), "No merges specified!");
}

}  // namespace
