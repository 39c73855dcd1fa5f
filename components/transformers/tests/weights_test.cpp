/*
 * Checks load_weights and read_named_tensors on files written with torch's OutputArchive. Each
 * file goes to a per-process temp directory and is loaded into a module with a 4-to-3 linear layer
 * and a 3-wide LayerNorm. Tensor names follow the registered submodules, for example "proj.weight"
 * and "norm.bias". The cases are a full set plus one extra tensor, a missing tensor, a wrong
 * shape, a path that does not exist and a file that is not an archive.
 */
#include <gtest/gtest.h>

#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/serialize.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "transformers/weights.hpp"

namespace fs = std::filesystem;

namespace {

// The parameters are proj.weight [3, 4], proj.bias [3], norm.weight [3] and norm.bias [3]. The
// holders start as null and are set by register_module in the constructor.
struct TinyImpl : torch::nn::Module {
  TinyImpl() {
    proj = register_module("proj", torch::nn::Linear(4, 3));
    norm = register_module("norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({3})));
  }
  torch::nn::Linear proj{nullptr};
  torch::nn::LayerNorm norm{nullptr};
};

fs::path dir() {
  // The process id in the name keeps concurrent test runs out of each other's files.
  fs::path d = fs::temp_directory_path() / ("lh-weights-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

fs::path save(const std::string& name, const std::map<std::string, at::Tensor>& tensors) {
  torch::serialize::OutputArchive out;
  for (auto& [k, v] : tensors) out.write(k, v);
  fs::path p = dir() / name;
  out.save_to(p.string());
  return p;
}

// proj.weight holds 0 to 11 in a 3×4 layout. unused.extra matches no parameter, so the load still
// succeeds, and read_named_tensors returns all five tensors.
std::map<std::string, at::Tensor> full() {
  return {{"proj.weight", torch::arange(12, torch::kFloat).view({3, 4})},
          {"proj.bias", torch::tensor({1.f, 2.f, 3.f})},
          {"norm.weight", torch::full({3}, 2.f)},
          {"norm.bias", torch::zeros({3})},
          {"unused.extra", torch::ones({5})}};
}

TEST(Weights, LoadsEveryTensorByName) {
  auto path = save("full.pt", full());
  TinyImpl m;
  auto r = transformers::load_weights(m, path.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(torch::equal(m.proj->weight, full()["proj.weight"]));
  EXPECT_TRUE(torch::equal(m.norm->weight, torch::full({3}, 2.f)));
  auto all = transformers::read_named_tensors(path.string());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 5u);
}

TEST(Weights, NamesTheMissingOrMisshapenTensor) {
  auto t = full();
  t.erase("norm.bias");
  TinyImpl m;
  auto r = transformers::load_weights(m, save("missing.pt", t).string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing tensor norm.bias"), std::string::npos) << r.error();

  // When the map itself is passed, the listed name norm.bias is allowed to be missing, and the
  // same map then loads.
  EXPECT_TRUE(transformers::load_weights(m, t, {{"norm.bias"}}).ok());

  t = full();
  // This is the transposed shape, so the error must give both the found shape and the expected
  // one.
  t["proj.weight"] = torch::zeros({4, 3});
  r = transformers::load_weights(m, save("shape.pt", t).string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("tensor proj.weight has shape [4, 3], expected [3, 4]"), std::string::npos) << r.error();
}

TEST(Weights, UnreadableFilesFailWithTheirPath) {
  TinyImpl m;
  auto r = transformers::load_weights(m, "/nonexistent/weights.pt");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("/nonexistent/weights.pt"), std::string::npos);
  fs::path junk = dir() / "junk.pt";
  // The file exists but is not an archive, so the error is the read failure and not a missing
  // tensor.
  std::ofstream(junk) << "not an archive";
  r = transformers::load_weights(m, junk.string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot read weights"), std::string::npos) << r.error();
}

}  // namespace
