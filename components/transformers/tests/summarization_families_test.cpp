// T5, LongT5 and ProphetNet beyond the shared reference table
// (seq2seq_reference_test.cpp): the summarization pipeline with the
// service's settings, input truncation, LongT5's long-input attention,
// ProphetNet's streams, and the parameter counts of the real configurations.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "compute.hpp"
#include "models/family.hpp"
#include "models/long_t5.hpp"
#include "models/prophetnet.hpp"
#include "models/t5.hpp"
#include "test_support.hpp"
#include "transformers/config.hpp"
#include "transformers/pipelines.hpp"

using namespace transformers;
using nlohmann::json;

namespace {

const std::string kDir = LH_REF_MODELS_DIR;

bool close(double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(1.0, std::abs(b)); }
#define EXPECT_CLOSE(a, b) EXPECT_PRED2(close, a, b)

struct Family {
  const char* folder;
  const char* family;
  const char* vocab;
};
const Family kT5{"t5-base-tiny", "T5", "spiece.model"};
const Family kLongT5{"long-t5-tglobal-tiny", "LongT5", "spiece.model"};
const Family kProphetNet{"prophetnet-large-uncased-cnndm-tiny", "ProphetNet", "prophetnet.tokenizer"};

std::string path(const Family& f, const std::string& file) { return kDir + "/" + f.folder + "/" + file; }
json reference(const Family& f) { return json::parse(transformers::testing::slurp(path(f, "ref.json"))); }

// The summarization service's settings.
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

SummarizationPipeline pipeline(const Family& f, const GenerationSettings& g = service_settings()) {
  SummarizationPipelineOptions o;
  o.family = f.family;
  o.weights = path(f, "model.safetensors");
  o.config = path(f, "config.json");
  o.vocab = path(f, f.vocab);
  o.generation = g;
  o.device = Device::Mps;  // no Apple GPU here: the CPU
  auto p = SummarizationPipeline::build(o);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return std::move(*p);
}

at::Tensor ids_tensor(const json& ids) {
  return at::tensor(ids.get<std::vector<int64_t>>(), at::TensorOptions().dtype(at::kLong)).view({1, -1});
}

// The service hands over the bare text; T5's pipeline puts its configured
// task prefix before it, as the reference cases have it.
TEST(SummarizationFamilies, PipelinesGiveTheBeamCaseTexts) {
  for (const Family& f : {kT5, kLongT5, kProphetNet}) {
    SCOPED_TRACE(f.folder);
    json ref = reference(f);
    SummarizationPipeline p = pipeline(f);
    const std::string prefix = std::string(f.family) == "T5" ? "summarize: " : "";
    std::vector<std::string> texts, want;
    for (const auto& c : ref["cases"]) {
      std::string text = c["text"];
      ASSERT_EQ(text.rfind(prefix, 0), 0u);
      texts.push_back(text.substr(prefix.size()));
      for (const auto& g : c["generate"]) {
        if (g["name"] == "beam3") want.push_back(g["text"]);
      }
    }
    auto out = p.summarize(texts);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, want);
  }
}

// Short summaries: the input is what matters here.
GenerationSettings short_settings() {
  GenerationSettings g = service_settings();
  g.min_length = 0;
  g.max_length = 12;
  return g;
}

// Longer input than the model takes is cut to its length: what follows the
// cut changes nothing.
TEST(SummarizationFamilies, InputBeyondTheModelsLengthIsCut) {
  for (const Family& f : {kT5, kProphetNet}) {
    SCOPED_TRACE(f.folder);
    json ref = reference(f);
    SummarizationPipeline p = pipeline(f, short_settings());
    std::string text;
    while (text.size() < 6000) text += ref["cases"][1]["text"].get<std::string>() + " ";
    auto a = p.summarize({text, text + "Quite another ending of the text with other words."});
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ((*a)[0], (*a)[1]);
    EXPECT_FALSE((*a)[0].empty());
  }
  // LongT5 takes far more: an ending after some 1500 tokens still counts.
  json ref = reference(kLongT5);
  SummarizationPipeline p = pipeline(kLongT5, short_settings());
  std::string text;
  while (text.size() < 6000) text += ref["cases"][1]["text"].get<std::string>() + " ";
  auto a = p.summarize({text, text + "Quite another ending of the text with other words."});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_NE((*a)[0], (*a)[1]);
}

TEST(SummarizationFamilies, EmptyAndTinyTextsAreSummarized) {
  for (const Family& f : {kT5, kLongT5, kProphetNet}) {
    SCOPED_TRACE(f.folder);
    auto out = pipeline(f).summarize({"", "Hi"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->size(), 2u);
  }
}

struct LongT5Layer {
  std::shared_ptr<const SafeTensors> file;
  T5Config config;
  models::TransientGlobalAttention attention;
};

LongT5Layer long_t5_layer() {
  transformers::detail::configure_compute_threads();
  LongT5Layer l;
  auto c = read_config(path(kLongT5, "config.json"), parse_long_t5_config);
  EXPECT_TRUE(c.ok());
  l.config = *c;
  auto file = SafeTensors::open(path(kLongT5, "model.safetensors"));
  EXPECT_TRUE(file.ok());
  l.file = *file;
  WeightReader w(l.file);
  l.attention = models::TransientGlobalAttention::read(w, "encoder.block.0.layer.0.TransientGlobalSelfAttention",
                                                       l.config, true);
  EXPECT_TRUE(w.ok());
  return l;
}

// Queries in chunks of blocks give what all blocks at once give, for lengths
// around the block sizes, a partial last block and padding in a batch.
TEST(LongT5Attention, ChunksPaddingAndLengthsAgree) {
  LongT5Layer l = long_t5_layer();
  const int64_t d = l.config.d_model;
  at::manual_seed(3);
  for (int64_t len : {1, 3, 4, 5, 9, 16, 57, 1203}) {
    SCOPED_TRACE(len);
    at::Tensor x = at::randn({1, len, d});
    at::Tensor mask = at::ones({1, len}, at::kLong);
    auto ctx = l.attention.context(mask);
    at::Tensor whole = l.attention.forward(x, ctx);
    models::TransientGlobalAttention small = l.attention;
    small.chunk_scores = 1;  // one block per chunk
    EXPECT_TRUE(at::allclose(small.forward(x, ctx), whole, 1e-5, 1e-5));

    // The same row padded in a batch with a longer one.
    const int64_t pad = 7;
    at::Tensor xb = at::cat({at::cat({x, at::randn({1, pad, d})}, 1), at::randn({1, len + pad, d})}, 0);
    at::Tensor mb = at::ones({2, len + pad}, at::kLong);
    mb[0].slice(0, len).fill_(0);
    at::Tensor batch = l.attention.forward(xb, l.attention.context(mb));
    EXPECT_TRUE(at::allclose(batch[0].slice(0, 0, len), whole[0], 1e-5, 1e-5));
  }
}

// The reference's logits are those of the first predicting stream, not of
// the main stream (as its notes say): the first step's scores match the one
// and not the other, and so does every generation (seq2seq_reference_test).
TEST(ProphetNet, NextTokenScoresComeFromTheFirstPredictingStream) {
  transformers::detail::configure_compute_threads();
  json ref = reference(kProphetNet);
  auto config = read_config(path(kProphetNet, "config.json"), parse_prophetnet_config);
  ASSERT_TRUE(config.ok());
  auto file = SafeTensors::open(path(kProphetNet, "model.safetensors"));
  ASSERT_TRUE(file.ok());
  WeightReader w(*file);
  auto model = models::ProphetNetModel::build(*config, w);
  ASSERT_TRUE(model.ok()) << model.error();
  ASSERT_TRUE(w.finish().ok());
  for (const auto& c : ref["cases"]) {
    at::Tensor input = ids_tensor(c["input_ids"]);
    at::Tensor mask = at::ones_like(input);
    at::Tensor enc = (*model)->encode(input, mask);
    const json& first = c["first_decoder_step"];
    at::Tensor start = ids_tensor(first["decoder_input_ids"]);
    at::Tensor predicting = (*model)->decode(start, enc, mask, nullptr)[0][0];
    at::Tensor main = (*model)->decode_main_stream(start, enc, mask)[0][0];
    const int64_t top = first["top5"][0][0].get<int64_t>();
    const double top_logit = first["top5"][0][1].get<double>();
    EXPECT_EQ(predicting.argmax().item<int64_t>(), top);
    EXPECT_CLOSE(predicting.max().item<double>(), top_logit);
    EXPECT_FALSE(close(main.max().item<double>(), top_logit)) << "the main stream gives other scores";
  }
}

// Our one pass over a whole prefix equals decoding it step by step with the
// cache, at every position. The reference's one-pass figures (forced_prefix)
// are not the model's: at position 0 they differ from its own first step,
// although position 0 sees the same single start token either way, because
// its one pass looks up the relative-position biases of the predicting
// streams in rows of other positions and streams. Its generations decode
// step by step, where that does not happen, and agree with ours.
TEST(ProphetNet, OnePassEqualsStepByStepDecoding) {
  transformers::detail::configure_compute_threads();
  json ref = reference(kProphetNet);
  auto config = read_config(path(kProphetNet, "config.json"), parse_prophetnet_config);
  ASSERT_TRUE(config.ok());
  auto file = SafeTensors::open(path(kProphetNet, "model.safetensors"));
  ASSERT_TRUE(file.ok());
  WeightReader w(*file);
  auto model = models::ProphetNetModel::build(*config, w);
  ASSERT_TRUE(model.ok()) << model.error();
  ASSERT_TRUE(w.finish().ok());
  for (const auto& c : ref["cases"]) {
    at::Tensor input = ids_tensor(c["input_ids"]);
    at::Tensor mask = at::ones_like(input);
    at::Tensor enc = (*model)->encode(input, mask);
    at::Tensor prefix = ids_tensor(c["forced_prefix"]["decoder_input_ids"]);
    at::Tensor all = (*model)->decode(prefix, enc, mask, nullptr)[0];
    DecoderCache cache;
    for (int64_t t = 0; t < prefix.size(1); ++t) {
      at::Tensor step = (*model)->decode(prefix.slice(1, t, t + 1), enc, mask, &cache)[0][0];
      EXPECT_TRUE(at::allclose(step, all[t], 1e-4, 1e-4)) << "position " << t;
    }
    const double ref_first_step = c["first_decoder_step"]["top5"][0][1].get<double>();
    EXPECT_CLOSE(all[0].max().item<double>(), ref_first_step);
    EXPECT_FALSE(close(c["forced_prefix"]["max_logit"][0].get<double>(), ref_first_step))
        << "the reference's one pass now agrees with its first step: compare forced_prefix again";
  }
}

const models::Family& family(const Family& f) {
  const models::Family* found = models::find_family(f.family);
  EXPECT_NE(found, nullptr) << f.family;
  return *found;
}

// What the family's build reads for a config.json (its build run on a recorder).
ModelLayout layout_of(const models::Family& f, const std::string& config_json) {
  auto l = models::model_layout(f, config_json);
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
  return l.ok() ? *l : ModelLayout{};
}

// The tiny configurations against the reference's own count, the real ones
// against their published figures.
TEST(SummarizationFamilies, ParameterCounts) {
  for (const Family& f : {kT5, kLongT5, kProphetNet}) {
    const ModelLayout l = layout_of(family(f), transformers::testing::slurp(path(f, "config.json")));
    EXPECT_EQ(l.weights, reference(f)["weights"]["n_params"].get<int64_t>()) << f.folder;
    EXPECT_EQ(l.tables, 0) << f.folder;
  }
  const struct {
    const char* family;
    const char* config;
    int64_t weights;
  } real[] = {
      {"T5", R"({"vocab_size": 32128, "d_model": 768, "d_kv": 64, "d_ff": 3072,
    "num_layers": 12, "num_heads": 12, "relative_attention_num_buckets": 32, "feed_forward_proj": "relu"})",
       222903552},
      {"LongT5", R"({"vocab_size": 32128, "d_model": 768, "d_kv": 64, "d_ff": 2048,
    "num_layers": 12, "num_decoder_layers": 12, "num_heads": 12, "relative_attention_num_buckets": 32,
    "feed_forward_proj": "gated-gelu", "tie_word_embeddings": false, "encoder_attention_type": "transient-global",
    "local_radius": 127, "global_block_size": 16})",
       247587456},
      {"ProphetNet", R"({"vocab_size": 30522, "hidden_size": 1024, "encoder_ffn_dim": 4096,
    "decoder_ffn_dim": 4096, "num_encoder_layers": 12, "num_decoder_layers": 12, "num_encoder_attention_heads": 16,
    "num_decoder_attention_heads": 16, "max_position_embeddings": 512, "ngram": 2, "num_buckets": 32})",
       391321600},
  };
  for (const auto& r : real) {
    EXPECT_EQ(layout_of(*models::find_family(r.family), r.config).weights, r.weights) << r.family;
  }
}

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

Shapes file_shapes(const Family& f) {
  auto file = SafeTensors::open(path(f, "model.safetensors"));
  EXPECT_TRUE(file.ok());
  Shapes out;
  for (const auto& e : (*file)->header().tensors) out.push_back({e.name, e.shape});
  std::sort(out.begin(), out.end());
  return out;
}

// The tensors each family's build reads are those of the hub files, and
// their sizes add up to the parameter count.
TEST(SummarizationFamilies, FileLayoutOfEachFamily) {
  for (const Family& f : {kT5, kLongT5, kProphetNet}) {
    const ModelLayout l = layout_of(family(f), transformers::testing::slurp(path(f, "config.json")));
    Shapes read;
    for (const auto& t : l.tensors) read.push_back({t.name, t.shape});
    std::sort(read.begin(), read.end());
    const Shapes in_file = file_shapes(f);
    EXPECT_EQ(read, in_file) << f.folder;
    int64_t total = 0;
    for (const auto& [name, shape] : in_file) {
      total += std::accumulate(shape.begin(), shape.end(), int64_t{1}, std::multiplies<>());
    }
    EXPECT_EQ(total, reference(f)["weights"]["n_params"].get<int64_t>()) << f.folder;
  }
}

TEST(SummarizationFamilies, ConfigurationsTheFamiliesCannotRunAreRefused) {
  auto local = parse_long_t5_config(R"({"vocab_size": 1152, "d_model": 32, "d_kv": 8, "d_ff": 64, "num_layers": 2,
    "num_heads": 4, "encoder_attention_type": "local"})");
  ASSERT_FALSE(local.ok());
  EXPECT_NE(local.error().find("local"), std::string::npos);
  EXPECT_FALSE(models::parse_t5_feed_forward("gated-nonsense").ok());
  // T5's weights are not LongT5's.
  auto file = SafeTensors::open(path(kLongT5, "model.safetensors"));
  ASSERT_TRUE(file.ok());
  auto wrong = models::build_model(family(kT5), path(kT5, "config.json"), *file, at::kCPU);
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("SelfAttention"), std::string::npos) << wrong.error();
}

}  // namespace
