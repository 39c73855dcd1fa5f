// The BART-like families' parameter counts and file layout (what their build
// reads), the zero-copy build and the pytorch_model.bin converter.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "kernels.hpp"
#include "layers/layers.hpp"
#include "models/family.hpp"
#include "test_support.hpp"
#include "transformers/convert.hpp"
#include "transformers_testing/random_weights.hpp"

using namespace transformers;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Root of the reference fixtures, fixed when the tests are compiled; each model is a subfolder
// that the tests below read config.json, model.safetensors, ref.json and pytorch_model.bin from.
const std::string kDir = LH_REF_MODELS_DIR;

// Deletes any leftover folder of the same name under LH_TEST_TMP and creates it fresh, so files
// from an earlier run cannot reach this one. Tests delete it again only when they reach their end,
// because a failed ASSERT returns before that.
fs::path tmp_dir(const std::string& name) {
  fs::path d = fs::path(transformers::testing::env("LH_TEST_TMP")) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

json fixture_config(const std::string& folder) {
  return json::parse(transformers::testing::slurp(kDir + "/" + folder + "/config.json"));
}

// A name with no family records a failure that includes the name.
const models::Family& family(const char* name) {
  const models::Family* f = models::find_family(name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

// What the family's build reads for this config.json.
ModelLayout layout_of(const char* name, const json& j) {
  // The layout comes from the config's JSON text rather than a path. On error the message is
  // reported and an empty layout is returned, so the caller's comparisons fail instead of the test
  // stopping here.
  auto l = models::model_layout(family(name), j.dump());
  EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error());
  return l.ok() ? *l : ModelLayout{};
}

// The real repositories' config.json: the fixtures' files have their fields
// and values except the sizes, which are these.
json real_config(const std::string& folder, const json& sizes) {
  // Only the keys given in sizes are overwritten; every other field keeps the fixture's value.
  json j = fixture_config(folder);
  for (auto& [k, v] : sizes.items()) j[k] = v;
  return j;
}

// The counts come from running each family's build on a recorder.
TEST(BartLike, ParameterCountsOfTheRealConfigurations) {
  // weights and tables are the expected counts. tables is nonzero only for Pegasus, where 2 × 1024
  // × 1024 matches two tables of max_position_embeddings × d_model.
  struct Case {
    const char* folder;
    const char* family;
    json sizes;
    int64_t weights, tables;
  };
  const Case cases[] = {
      {"bart-large-cnn-tiny", "Bart",
       {{"d_model", 1024}, {"encoder_layers", 12}, {"decoder_layers", 12}, {"encoder_attention_heads", 16},
        {"decoder_attention_heads", 16}, {"encoder_ffn_dim", 4096}, {"decoder_ffn_dim", 4096}, {"vocab_size", 50264},
        {"max_position_embeddings", 1024}},
       406'290'432, 0},
      {"nllb-200-tiny", "NLLB",
       {{"d_model", 1024}, {"encoder_layers", 24}, {"decoder_layers", 24}, {"encoder_attention_heads", 16},
        {"decoder_attention_heads", 16}, {"encoder_ffn_dim", 8192}, {"decoder_ffn_dim", 8192}, {"vocab_size", 256206},
        {"max_position_embeddings", 1024}},
       1'370'638'336, 0},
      {"pegasus-cnn_dailymail-tiny", "Pegasus",
       {{"d_model", 1024}, {"encoder_layers", 16}, {"decoder_layers", 16}, {"encoder_attention_heads", 16},
        {"decoder_attention_heads", 16}, {"encoder_ffn_dim", 4096}, {"decoder_ffn_dim", 4096}, {"vocab_size", 96103},
        {"max_position_embeddings", 1024}},
       568'699'904, 2 * 1024 * 1024},
  };
  // SCOPED_TRACE tags any failure with the folder, so it is clear which of the three families
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ModelLayout n = layout_of(c.family, real_config(c.folder, c.sizes));
    EXPECT_EQ(n.weights, c.weights);
    EXPECT_EQ(n.tables, c.tables);
  }
}

// The tiny models: the count agrees with the reference's, and the tensors
// the model reads are exactly those of the hub file, shapes included.
TEST(BartLike, TensorsOfTheHubFiles) {
  for (auto [folder, name] : {std::pair{"bart-large-cnn-tiny", "Bart"}, {"nllb-200-tiny", "NLLB"},
                              {"pegasus-cnn_dailymail-tiny", "Pegasus"}}) {
    SCOPED_TRACE(folder);
    ModelLayout n = layout_of(name, fixture_config(folder));
    json ref = json::parse(transformers::testing::slurp(kDir + "/" + folder + "/ref.json"));
    // The reference's n_params includes the fixed tables, so both parts are added before
    // comparing.
    EXPECT_EQ(n.weights + n.tables, ref["weights"]["n_params"].get<int64_t>());
    auto file = SafeTensors::open(kDir + "/" + folder + "/model.safetensors");
    ASSERT_TRUE(file.ok());
    std::vector<std::pair<std::string, std::vector<int64_t>>> in_file;
    // Both lists of (name, shape) are sorted before comparing, so order does not matter. A tensor
    // that is read but absent from the file, or present but never read, or a shape that differs,
    // makes them unequal.
    for (const auto& t : (*file)->header().tensors) in_file.push_back({t.name, t.shape});
    std::sort(in_file.begin(), in_file.end());
    std::vector<std::pair<std::string, std::vector<int64_t>>> read;
    for (const auto& t : n.tensors) read.push_back({t.name, t.shape});
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, in_file);
  }
}

// Pegasus files may leave the fixed position table out: the computed one is
// the stored one, bit for bit.
TEST(BartLike, PegasusPositionTableIsTheStoredOne) {
  auto file = SafeTensors::open(kDir + "/pegasus-cnn_dailymail-tiny/model.safetensors");
  ASSERT_TRUE(file.ok());
  // The stored table is read with the shape it must have: 1024 positions, 32 wide.
  auto stored = (*file)->get_float("model.encoder.embed_positions.weight", {1024, 32});
  ASSERT_TRUE(stored.ok());
  // at::equal needs exact equality, so the computed table must match the stored one to the bit,
  // not just to a tolerance.
  EXPECT_TRUE(at::equal(layers::sinusoidal_table_pegasus(1024, 32), *stored));
}

// The linear layers' own products, on one thread and split over several,
// agree with BLAS for the few rows of a decoding step and for larger inputs.
TEST(Kernels, LinearAgreesWithBlas) {
  // A fixed seed makes the inputs the same on every run.
  at::manual_seed(3);
  at::Tensor w = at::randn({3000, 520}), b = at::randn({3000});
  for (int threads : {1, 4}) {
    kernels::set_threads(threads);
    // 8 and 9 rows sit on either side of the streaming rows' limit (1 to 8) that kernels_test
    // names, and 40 takes the packed path.
    for (int64_t rows : {1, 3, 8, 9, 40}) {
      at::Tensor x = at::randn({rows, 520});
      at::Tensor expected = at::addmm(b, x, w.t());
      EXPECT_TRUE(at::allclose(kernels::linear(x, w, b), expected, 1e-4, 1e-4)) << rows << " rows, " << threads;
      // An undefined tensor stands for no bias.
      EXPECT_TRUE(at::allclose(kernels::linear(x, w, at::Tensor()), at::mm(x, w.t()), 1e-4, 1e-4));
    }
  }
  // The pool is left at one thread for the tests that run after this one in the process.
  kernels::set_threads(1);
}

// Reads RssAnon from Linux's /proc/self/status, in kB. substr(8) skips "RssAnon:", and stol skips
// the spaces and stops before " kB". It returns -1 when the line is missing, which the test
// catches with ASSERT_GT.
long anon_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Four builds of one model file share its pages: the process's anonymous
// memory (copies) grows by far less than the file.
TEST(BartLike, BuildsCopyNoWeights) {
  fs::path dir = tmp_dir("zero-copy");
  json j = fixture_config("nllb-200-tiny");
  // These widths with the fixture's layer counts must give a file over 90 MiB, as checked below,
  // so the 10% bound is in megabytes.
  const json sizes = {{"d_model", 512}, {"encoder_attention_heads", 8}, {"decoder_attention_heads", 8},
                       {"encoder_ffn_dim", 2048}, {"decoder_ffn_dim", 2048}, {"vocab_size", 24000}};
  for (auto& [k, v] : sizes.items()) j[k] = v;
  std::ofstream(dir / "config.json") << j.dump();
  const std::string weights = (dir / "model.safetensors").string();
  auto written = transformers::testing::write_random_model("NLLB", (dir / "config.json").string(), weights);
  ASSERT_TRUE(written.ok()) << written.error();
  const double file_kb = static_cast<double>(fs::file_size(weights)) / 1024.0;
  ASSERT_GT(file_kb, 90.0 * 1024);

  at::Tensor ids = at::tensor({5, 6, 7, 2}, at::TensorOptions().dtype(at::kLong)).view({1, -1});
  // Each call opens the file again, builds, and runs one encode and one decode step so the weights
  // are really touched. It returns the model so it stays alive, or nullptr if the build failed.
  auto build_and_run = [&]() {
    auto file = SafeTensors::open(weights);
    EXPECT_TRUE(file.ok());
    auto b = models::build_model(family("NLLB"), (dir / "config.json").string(), *file, at::kCPU);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
    if (b.ok()) {
      at::Tensor enc = b->seq2seq->encode(ids, at::ones_like(ids));
      b->seq2seq->decode(ids.slice(1, 0, 1), enc, at::ones_like(ids), nullptr);
    }
    return b.ok() ? std::move(b->seq2seq) : nullptr;
  };
  // The first build is not measured, so one-time allocations do not count against the bound.
  auto warm = build_and_run();  // thread pools and allocator caches
  const long before = anon_rss_kb();
  std::vector<std::unique_ptr<Seq2SeqModel>> models;
  // All four models are kept in the vector, so any copied weights would still be resident when
  // memory is measured.
  for (int i = 0; i < 4; ++i) models.push_back(build_and_run());
  const long after = anon_rss_kb();
  ASSERT_GT(before, 0);
  std::printf("four builds of a %.0f kB model file added %ld kB of anonymous memory\n", file_kb, after - before);
  // The growth of four builds together must stay under 10% of one file. For a 100,000 kB file that
  // allows less than 10,000 kB.
  EXPECT_LT(static_cast<double>(after - before), 0.10 * file_kb)
      << "anonymous memory grew by " << (after - before) << " kB for a file of " << file_kb << " kB";
  fs::remove_all(dir);
}

TEST(BartLike, TokensAndPositionsOutsideTheirTablesAreRefused) {
  // A token id past the vocabulary (or below 0), or a position past the
  // learned table, is an error of its own, not a read outside the weights.
  auto file = SafeTensors::open(kDir + "/bart-large-cnn-tiny/model.safetensors");
  ASSERT_TRUE(file.ok());
  auto b = models::build_model(family("Bart"), kDir + "/bart-large-cnn-tiny/config.json", *file, at::kCPU);
  ASSERT_TRUE(b.ok()) << (b.ok() ? "" : b.error());
  Seq2SeqModel& m = *b->seq2seq;
  const auto longs = at::TensorOptions().dtype(at::kLong);
  at::Tensor ids = at::tensor({0, 15, 27, 2}, longs).view({1, -1});
  at::Tensor enc = m.encode(ids, at::ones_like(ids));
  // 1260 lies past this fixture's vocabulary and -1 below 0. Each must throw std::out_of_range.
  for (int64_t bad : {1260, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(m.decode(at::tensor({bad}, longs).view({1, 1}), enc, at::ones_like(ids), nullptr), std::out_of_range);
  }
  // 1025 tokens throw while 1024 fit, which puts the boundary exactly at 1024 positions.
  at::Tensor longest = at::full({1, 1025}, 15, longs);
  EXPECT_THROW(m.encode(longest, at::ones_like(longest)), std::out_of_range);
  at::Tensor fits = at::full({1, 1024}, 15, longs);
  EXPECT_NO_THROW(m.encode(fits, at::ones_like(fits)));
}

// A model built from a converted pytorch_model.bin computes exactly what the
// one built from the reference model.safetensors computes.
void expect_same_outputs(const char* name, const std::string& folder, const std::string& converted) {
  auto a = SafeTensors::open(kDir + "/" + folder + "/model.safetensors");
  auto b = SafeTensors::open(converted);
  // Only the converted file's error is printed, since the reference file is expected to open.
  ASSERT_TRUE(a.ok() && b.ok()) << (b.ok() ? "" : b.error());
  const std::string config = kDir + "/" + folder + "/config.json";
  auto ma = models::build_model(family(name), config, *a, at::kCPU);
  auto mb = models::build_model(family(name), config, *b, at::kCPU);
  ASSERT_TRUE(ma.ok() && mb.ok()) << (mb.ok() ? "" : mb.error());
  at::Tensor ids = at::tensor({0, 15, 27, 33, 48, 2}, at::TensorOptions().dtype(at::kLong)).view({1, -1});
  at::Tensor mask = at::ones_like(ids);
  // Each model decodes against its own encoder output, so a difference in either half shows up.
  at::Tensor ea = ma->seq2seq->encode(ids, mask), eb = mb->seq2seq->encode(ids, mask);
  EXPECT_TRUE(at::equal(ea, eb));
  at::Tensor dec = at::tensor({2, 11, 12}, at::TensorOptions().dtype(at::kLong)).view({1, -1});
  // Decoder logits must match exactly, not within a tolerance.
  EXPECT_TRUE(at::equal(ma->seq2seq->decode(dec, ea, mask, nullptr), mb->seq2seq->decode(dec, eb, mask, nullptr)));
}

TEST(ConvertWeights, TheReferenceBinGivesTheHubFile) {
  fs::path dir = tmp_dir("convert-fixture");
  const std::string folder = "bart-large-cnn-tiny";
  const std::string out = (dir / "model.safetensors").string();
  // The converted copy is written into the temporary folder and then compared tensor by tensor
  // with the fixture's hub file.
  auto r = convert_pytorch_to_safetensors(kDir + "/" + folder + "/pytorch_model.bin", out);
  ASSERT_TRUE(r.ok()) << r.error();
  auto ref = SafeTensors::open(kDir + "/" + folder + "/model.safetensors");
  auto got = SafeTensors::open(out);
  ASSERT_TRUE(ref.ok() && got.ok());
  // The same names (tied aliases left out as in hub files), bit-identical data.
  std::set<std::string> ref_names, got_names;
  for (const auto& t : (*ref)->header().tensors) ref_names.insert(t.name);
  for (const auto& t : (*got)->header().tensors) got_names.insert(t.name);
  EXPECT_EQ(got_names, ref_names);
  for (const auto& name : ref_names) {
    auto x = (*ref)->get(name), y = (*got)->get(name);
    ASSERT_TRUE(x.ok() && y.ok()) << name;
    EXPECT_TRUE(at::equal(*x, *y)) << name;
  }
  // The three tied aliases are reported as dropped, in this exact (lexicographic) order.
  EXPECT_EQ(r->dropped, (std::vector<std::string>{"lm_head.weight", "model.decoder.embed_tokens.weight",
                                                  "model.encoder.embed_tokens.weight"}));
  expect_same_outputs("Bart", folder, out);
  fs::remove_all(dir);
}

// Debian's python3-torch writes a state dict with every tied name sharing
// one storage, as transformers' own files do.
TEST(ConvertWeights, ABinWrittenByPythonTorchRoundTrips) {
  fs::path dir = tmp_dir("convert-python");
  const std::string folder = "nllb-200-tiny";
  const fs::path script = dir / "write_bin.py";
  // The script parses safetensors by hand (an 8-byte little-endian header length, a JSON header,
  // then byte offsets) and reads every tensor as float32. Each tensor is cloned so it owns its
  // storage. The three alias names then point at model.shared.weight, so torch.save writes them
  // over one shared storage.
  std::ofstream(script) << R"(import json, struct, sys, torch
src, dst = sys.argv[1], sys.argv[2]
raw = open(src, 'rb').read()
n = struct.unpack('<Q', raw[:8])[0]
header = json.loads(raw[8:8 + n])
data = bytearray(raw[8 + n:])
state = {}
for name, e in header.items():
    if name == '__metadata__':
        continue
    b, end = e['data_offsets']
    t = torch.frombuffer(data[b:end], dtype=torch.float32).reshape(e['shape']).clone()
    state[name] = t
shared = state['model.shared.weight']
for alias in ('lm_head.weight', 'model.encoder.embed_tokens.weight', 'model.decoder.embed_tokens.weight'):
    state[alias] = shared
torch.save(state, dst)
)";
  const std::string bin = (dir / "pytorch_model.bin").string();
  // The paths are single-quoted, and 2>&1 brings the script's errors into the output printed on
  // failure.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + kDir + "/" + folder + "/model.safetensors' '" +
                          bin + "' 2>&1";
  const std::string printed = transformers::testing::run(cmd);
  // Success is judged by whether the file exists, not by the exit status.
  ASSERT_TRUE(fs::exists(bin)) << "python3-torch could not write the file: " << printed;
  const std::string out = (dir / "model.safetensors").string();
  auto r = convert_pytorch_to_safetensors(bin, out);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->dropped, (std::vector<std::string>{"lm_head.weight", "model.decoder.embed_tokens.weight",
                                                  "model.encoder.embed_tokens.weight"}));
  expect_same_outputs("NLLB", folder, out);

  // Not an archive: a clear error.
  std::ofstream(dir / "junk.bin") << "not a zip archive";
  auto bad = convert_pytorch_to_safetensors((dir / "junk.bin").string(), (dir / "junk.safetensors").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("junk.bin"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
