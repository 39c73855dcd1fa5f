// Damaged model files: building a pipeline from each fails with an error that
// names the file and what is wrong, and never crashes (also run under
// AddressSanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "transformers/pipelines.hpp"

using namespace transformers;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kModel = std::string(LH_REF_MODELS_DIR) + "/nllb-200-tiny";

struct File {
  json header;
  std::string data;
};

File split(const std::string& bytes) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])) << (8 * i);
  return {json::parse(bytes.substr(8, n)), bytes.substr(8 + n)};
}

std::string join(const File& f) {
  std::string text = f.header.dump();
  std::string len(8, '\0');
  for (int i = 0; i < 8; ++i) len[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  return len + text + f.data;
}

const char* kTensor = "model.encoder.layers.1.fc2.weight";  // [32, 64]
// Of the 89 tensors of the file (all of which the model reads), one more that
// no build reads, and one that it needs.
const char* kExtra = "model.encoder.layers.1.extra_proj.weight";
const char* kNeeded = "model.decoder.layers.0.fc1.bias";

// Adds a zero tensor of this shape after the data.
std::string with_extra(const std::string& b, const std::string& name, std::vector<int64_t> shape) {
  File f = split(b);
  uint64_t n = 4;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d);
  const uint64_t at = f.data.size();
  f.header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {at, at + n}}};
  f.data.append(n, '\0');
  return join(f);
}

struct Case {
  const char* name;
  std::function<std::string(const std::string&)> damage;
  std::vector<std::string> expected;  // parts of the error besides the file's path
  std::vector<std::string> absent = {};  // parts it must not hold
};

const Case kCases[] = {
    {"truncated", [](const std::string& b) { return b.substr(0, b.size() - 1000); }, {"past the end"}},
    {"header length past the end",
     [](const std::string& b) {
       std::string s = b;
       const uint64_t n = b.size();  // a header as long as the whole file
       for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
       return s;
     },
     {"runs past the end"}},
    {"not JSON",
     [](const std::string& b) {
       std::string s = b;
       s[8 + 3] = '\x01';
       return s;
     },
     {"not valid JSON"}},
    {"overlapping ranges",
     [](const std::string& b) {
       File f = split(b);
       auto& e = f.header[kTensor]["data_offsets"];
       uint64_t begin = e[0].get<uint64_t>() - 16, end = e[1].get<uint64_t>() - 16;
       e = {begin, end};
       return join(f);
     },
     {"overlap", kTensor}},
    {"unknown dtype",
     [](const std::string& b) {
       File f = split(b);
       f.header[kTensor]["dtype"] = "F9";
       return join(f);
     },
     {"unknown dtype F9", kTensor}},
    {"range does not match the shape",
     [](const std::string& b) {
       File f = split(b);
       f.header[kTensor]["shape"] = {32, 65};
       return join(f);
     },
     {kTensor, "bytes"}},
    {"tensor missing",
     [](const std::string& b) {
       File f = split(b);
       f.header[std::string(kTensor) + "_renamed"] = f.header[kTensor];
       f.header.erase(kTensor);
       return join(f);
     },
     {"no tensor", kTensor}},
    {"tensor misshapen",
     [](const std::string& b) {
       File f = split(b);
       f.header[kTensor]["shape"] = {64, 32};
       return join(f);
     },
     {kTensor, "[64, 32]", "expected [32, 64]"}},
    {"integer weights",
     [](const std::string& b) {
       File f = split(b);
       f.header[kTensor]["dtype"] = "I32";
       return join(f);
     },
     {kTensor, "not as floating point"}},
    {"empty file", [](const std::string&) { return std::string(); }, {"shorter than"}},
    // The build reads every tensor of the file, exactly those, in their shapes.
    {"a tensor no build reads", [](const std::string& b) { return with_extra(b, kExtra, {32, 64}); },
     {"wrong number of tensors; expected 89, got 90", "reads no tensor", kExtra}},
    {"a tensor the build needs left out",
     [](const std::string& b) {
       File f = split(b);
       f.header.erase(kNeeded);
       return join(f);
     },
     {"wrong number of tensors; expected 89, got 88", "no tensor", kNeeded}},
    {"an extra, a missing and a misshapen tensor at once",
     [](const std::string& b) {
       File f = split(with_extra(b, kExtra, {4}));
       f.header.erase(kNeeded);
       f.header[kTensor]["shape"] = {64, 32};
       return join(f);
     },
     {"does not fit the model", "no tensor " + std::string(kNeeded), std::string(kTensor) + " has shape [64, 32]",
      "expected [32, 64]", "reads no tensor " + std::string(kExtra)}},
    // Aliases of the tied embedding and buffers that checkpoints carry are no extras.
    {"tied aliases and buffers are read or passed over, but a misshapen tensor is not",
     [](const std::string& b) {
       std::string s = with_extra(b, "lm_head.weight", {1206, 32});
       s = with_extra(s, "model.encoder.embed_positions._float_tensor", {1});
       File f = split(s);
       f.header[kTensor]["shape"] = {64, 32};
       return join(f);
     },
     {std::string(kTensor) + " has shape [64, 32]"},
     {"lm_head", "_float_tensor", "wrong number"}},
};

TEST(DamagedModelFiles, EachGivesAClearError) {
  const fs::path dir = fs::path(transformers::testing::env("LH_TEST_TMP")) / "damaged";
  fs::create_directories(dir);
  const std::string original = transformers::testing::slurp(kModel + "/model.safetensors");
  ASSERT_FALSE(original.empty());
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string weights = (dir / ("case" + std::to_string(i++) + ".safetensors")).string();
    std::ofstream(weights, std::ios::binary) << c.damage(original);
    TranslationPipelineOptions o;
    o.weights = weights;
    o.config = kModel + "/config.json";
    o.vocab = kModel + "/tokenizer.json";
    o.merges = kModel + "/sentencepiece.bpe.model";
    o.source_languages = o.target_languages = {"eng_Latn"};
    auto p = TranslationPipeline::build(o);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find(weights), std::string::npos) << p.error();
    for (const auto& part : c.expected) EXPECT_NE(p.error().find(part), std::string::npos) << p.error();
    for (const auto& part : c.absent) EXPECT_EQ(p.error().find(part), std::string::npos) << p.error();
  }
  // The undamaged file builds.
  TranslationPipelineOptions o;
  o.weights = kModel + "/model.safetensors";
  o.config = kModel + "/config.json";
  o.vocab = kModel + "/tokenizer.json";
  o.merges = kModel + "/sentencepiece.bpe.model";
  EXPECT_TRUE(TranslationPipeline::build(o).ok());
  fs::remove_all(dir);
}

TEST(DamagedModelFiles, MissingFilesAreNamed) {
  for (int which = 0; which < 4; ++which) {
    TranslationPipelineOptions o;
    o.weights = kModel + "/model.safetensors";
    o.config = kModel + "/config.json";
    o.vocab = kModel + "/tokenizer.json";
    o.merges = kModel + "/sentencepiece.bpe.model";
    std::string* files[] = {&o.weights, &o.config, &o.vocab, &o.merges};
    *files[which] = kModel + "/absent.file";
    auto p = TranslationPipeline::build(o);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("absent.file"), std::string::npos) << p.error();
  }
}

}  // namespace
