// Damaged model files: building a pipeline from each fails with an error that
// names the file and what is wrong, and never crashes (also run under
// AddressSanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

// Reads the safetensors layout: an 8-byte little-endian header length n, then n bytes of JSON
// header, then the tensor data. The length is assembled byte by byte, so host byte order does not
// matter. It needs at least 8 bytes, so it is only called on the original file or on output of
// with_extra.
File split(const std::string& bytes) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)])) << (8 * i);
  return {json::parse(bytes.substr(8, n)), bytes.substr(8 + n)};
}

// Inverse of split. Because the header is re-serialized with dump(), its length can differ from
// the original. That is harmless, since safetensors data_offsets are relative to the start of the
// data, not the file.
std::string join(const File& f) {
  std::string text = f.header.dump();
  std::string len(8, '\0');
  // Byte i is the length shifted right by 8*i and truncated to a char. For example, a 300-byte
  // header gives 0x2C, 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) len[static_cast<std::size_t>(i)] = static_cast<char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  return len + text + f.data;
}

// The tensor whose header entry most cases damage.
const char* kTensor = "model.encoder.layers.1.fc2.weight";  // [32, 64]
// Of the 89 tensors of the file (all of which the model reads), one more that
// no build reads, and one that it needs.
const char* kExtra = "model.encoder.layers.1.extra_proj.weight";
// Erased in the cases that leave a tensor out.
const char* kNeeded = "model.decoder.layers.0.fc1.bias";

// Adds a zero tensor of this shape after the data.
std::string with_extra(const std::string& b, const std::string& name, std::vector<int64_t> shape) {
  File f = split(b);
  // The F32 element size (4 bytes) is multiplied by each dimension. For example, {32, 64} gives
  // 4*2048 = 8192 bytes.
  uint64_t n = 4;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d);
  // The new range starts at the current end of the data, so it cannot overlap any existing range.
  const uint64_t at = f.data.size();
  f.header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {at, at + n}}};
  f.data.append(n, '\0');
  return join(f);
}

// One damage scenario: its label for SCOPED_TRACE, a transform of the original bytes, and the
// substrings the build error must and must not contain.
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
       // 8 + n is then larger than the file, so the declared JSON header cannot fit.
       const uint64_t n = b.size();  // a header as long as the whole file
       for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
       return s;
     },
     {"runs past the end"}},
    {"not JSON",
     [](const std::string& b) {
       std::string s = b;
       // Byte 3 of the header becomes a raw control character, which JSON allows neither inside
       // nor outside strings.
       s[8 + 3] = '\x01';
       return s;
     },
     {"not valid JSON"}},
    {"overlapping ranges",
     [](const std::string& b) {
       File f = split(b);
       auto& e = f.header[kTensor]["data_offsets"];
       // Both ends move 16 bytes earlier, so the length is unchanged and only the position
       // collides with the bytes before it.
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
       // The byte range still covers 32*64 elements while the shape claims 32*65, so the range and
       // the shape disagree.
       f.header[kTensor]["shape"] = {32, 65};
       return join(f);
     },
     {kTensor, "bytes"}},
    {"tensor missing",
     [](const std::string& b) {
       File f = split(b);
       // The entry is copied before the erase. Reading f.header[kTensor] afterwards would yield a
       // null. The file keeps 89 entries, so only the missing name is reported, not a count.
       f.header[std::string(kTensor) + "_renamed"] = f.header[kTensor];
       f.header.erase(kTensor);
       return join(f);
     },
     {"no tensor", kTensor}},
    {"tensor misshapen",
     [](const std::string& b) {
       File f = split(b);
       // 64*32 has the same element count as 32*64, so the byte range still fits. Only the model's
       // expected shape is violated.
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
       // Adding a 16-byte extra and erasing one tensor keeps the count at 89. The error must
       // therefore list all three problems itself, without the count mismatch.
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
       // Shape {1206, 32} matches a vocabulary of 1206 tokens and a width of 32. The absent list
       // checks that neither added entry counts toward the 89 or is named in the error.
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
  // Each case gets its own file under LH_TEST_TMP, so the path in each error identifies that case.
  const fs::path dir = fs::path(transformers::testing::env("LH_TEST_TMP")) / "damaged";
  fs::create_directories(dir);
  const std::string original = transformers::testing::slurp(kModel + "/model.safetensors");
  ASSERT_FALSE(original.empty());
  int i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string weights = (dir / ("case" + std::to_string(i++) + ".safetensors")).string();
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before build reads it.
    std::ofstream(weights, std::ios::binary) << c.damage(original);
    TranslationPipelineOptions o;
    o.weights = weights;
    o.config = kModel + "/config.json";
    o.vocab = kModel + "/tokenizer.json";
    o.merges = kModel + "/sentencepiece.bpe.model";
    o.source_languages = o.target_languages = {"eng_Latn"};
    // Only the weights are damaged. The config, vocab and merges are the model's own files, so any
    // failure comes from the weights.
    auto p = TranslationPipeline::build(o);
    ASSERT_FALSE(p.ok());
    // Every error must contain the full path of the file that failed.
    EXPECT_NE(p.error().find(weights), std::string::npos) << p.error();
    for (const auto& part : c.expected) EXPECT_NE(p.error().find(part), std::string::npos) << p.error();
    for (const auto& part : c.absent) EXPECT_EQ(p.error().find(part), std::string::npos) << p.error();
  }
  // The undamaged file builds.
  TranslationPipelineOptions o;
  // Built from the same inputs apart from the weights, this success shows that the failures above
  // came from the damage.
  o.weights = kModel + "/model.safetensors";
  o.config = kModel + "/config.json";
  o.vocab = kModel + "/tokenizer.json";
  o.merges = kModel + "/sentencepiece.bpe.model";
  EXPECT_TRUE(TranslationPipeline::build(o).ok());
  // Removes the case files once every case has run.
  fs::remove_all(dir);
}

TEST(DamagedModelFiles, MissingFilesAreNamed) {
  // Each iteration replaces exactly one of the four paths, so the error must come from that file
  // and must name it.
  for (int which = 0; which < 4; ++which) {
    TranslationPipelineOptions o;
    o.weights = kModel + "/model.safetensors";
    o.config = kModel + "/config.json";
    o.vocab = kModel + "/tokenizer.json";
    o.merges = kModel + "/sentencepiece.bpe.model";
    // Taking pointers to the four option fields lets the loop index choose which one is
    // overwritten.
    std::string* files[] = {&o.weights, &o.config, &o.vocab, &o.merges};
    *files[which] = kModel + "/absent.file";
    auto p = TranslationPipeline::build(o);
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("absent.file"), std::string::npos) << p.error();
  }
}

// Configurations that no model could run with, or that ask for more than its
// weights hold: refused with an error that names the file and the key.
TEST(BadConfigurations, AreRefusedNamingTheFileAndTheKey) {
  // Local type that shadows the namespace-level Case. Each entry sets one config key of one
  // reference model to a value that must be refused.
  struct Case {
    const char* folder;
    const char* key;
    json value;
    std::string expected;
  };
  const Case cases[] = {
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "num_hidden_layers", -3,
       "num_hidden_layers must be positive, not -3"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "hidden_size", 1000000000,
       "hidden_size 1000000000 is beyond the limit"},
      {"xlm-roberta-large-finetuned-conll03-english-tiny", "id2label", {{"-1", "O"}}, "id2label must be at least 0"},
      {"nllb-200-tiny", "num_beams", 0, "num_beams must be positive, not 0"},
      {"nllb-200-tiny", "max_position_embeddings", 1000000000, "max_position_embeddings 1000000000 is beyond the limit"},
      {"nllb-200-tiny", "max_length", 1000000000, "max_length 1000000000 is beyond the limit"},
      {"nllb-200-tiny", "decoder_layers", 0, "decoder_layers must be positive, not 0"},
      {"nllb-200-tiny", "decoder_start_token_id", 5000, "decoder_start_token_id 5000 is no token of the vocabulary of 1206"},
      {"bart-large-cnn-tiny", "max_length", 2000, "max_length 2000 is beyond the 1025 tokens the weights have positions for"},
      {"bart-large-cnn-tiny", "forced_eos_token_id", -1, "forced_eos_token_id -1 is no token"},
      {"bart-large-cnn-tiny", "min_length", -5, "min_length must be at least 0, not -5"},
      {"pegasus-cnn_dailymail-tiny", "vocab_size", 0, "vocab_size must be positive, not 0"},
      {"t5-base-tiny", "num_heads", 0, "num_heads must be positive, not 0"},
      {"t5-base-tiny", "d_kv", -8, "d_kv must be positive, not -8"},
      {"long-t5-tglobal-tiny", "global_block_size", 0, "global_block_size must be positive, not 0"},
      {"prophetnet-large-uncased-cnndm-tiny", "ngram", 0, "ngram must be positive, not 0"},
      {"prophetnet-large-uncased-cnndm-tiny", "no_repeat_ngram_size", -1, "no_repeat_ngram_size must be at least 0"},
  };
  // The folder itself is not created here. create_directories on each case's subfolder below
  // creates it.
  const fs::path dir = fs::path(transformers::testing::env("LH_TEST_TMP")) / "bad-configs";
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.key);
    const fs::path model = fs::path(LH_REF_MODELS_DIR) / c.folder;
    json j = json::parse(transformers::testing::slurp(model / "config.json"));
    // Overwrites the key if present and adds it otherwise. The rest of the config stays as
    // shipped.
    j[c.key] = c.value;
    // Each case gets a numbered subfolder so the file can keep the name config.json.
    const fs::path config = dir / std::to_string(i++) / "config.json";
    fs::create_directories(config.parent_path());
    // The temporary stream closes at the end of this statement, before any build reads the file.
    std::ofstream(config) << j.dump();
    // The weights are the unmodified originals, so only the edited config can cause the refusal.
    const std::string weights = (model / "model.safetensors").string();
    std::string error;
    const std::string folder = c.folder;
    // The folder name selects which pipeline type builds the model.
    if (folder == "nllb-200-tiny") {
      TranslationPipelineOptions o;
      o.weights = weights;
      o.config = config.string();
      o.vocab = (model / "tokenizer.json").string();
      o.merges = (model / "sentencepiece.bpe.model").string();
      auto p = TranslationPipeline::build(o);
      ASSERT_FALSE(p.ok());
      error = p.error();
    } else if (folder.rfind("xlm-roberta", 0) == 0) {
      TokenClassificationPipelineOptions o;
      o.weights = weights;
      o.config = config.string();
      o.vocab = (model / "sentencepiece.bpe.model").string();
      auto p = TokenClassificationPipeline::build(o);
      ASSERT_FALSE(p.ok());
      error = p.error();
    } else {
      // Maps each summarization folder to its model family and its tokenizer file. at() throws
      // std::out_of_range for any folder not listed.
      const std::map<std::string, std::pair<std::string, std::string>> summarizers = {
          {"bart-large-cnn-tiny", {"Bart", "vocab.json"}},
          {"pegasus-cnn_dailymail-tiny", {"Pegasus", "spiece.model"}},
          {"t5-base-tiny", {"T5", "spiece.model"}},
          {"long-t5-tglobal-tiny", {"LongT5", "spiece.model"}},
          {"prophetnet-large-uncased-cnndm-tiny", {"ProphetNet", "prophetnet.tokenizer"}},
      };
      const auto& [family, vocab] = summarizers.at(folder);
      SummarizationPipelineOptions o;
      o.family = family;
      o.weights = weights;
      o.config = config.string();
      o.vocab = (model / vocab).string();
      // Bart takes a separate merges file. Pegasus receives its sentencepiece model as both vocab
      // and merges.
      if (family == "Bart") o.merges = (model / "merges.txt").string();
      if (family == "Pegasus") o.merges = o.vocab;
      auto p = SummarizationPipeline::build(o);
      ASSERT_FALSE(p.ok());
      error = p.error();
    }
    // The error must name the written copy of the config, not the original in the model folder.
    EXPECT_NE(error.find(config.string()), std::string::npos) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
  // Removes every per-case config folder once all cases have run.
  fs::remove_all(dir);
}

}  // namespace
