/*
 * Tests the safetensors reader and writer: opening hub fixture files, F32 tensors returned as
 * views without copying, tensors that outlive their file object, round trips of several dtypes
 * with half precision converted to float, and the errors for damaged files and for missing or
 * misshapen tensors. The files the tests write go into one temporary directory per process, which
 * is made on first use and removed at exit. file_with_header builds raw files byte by byte, so
 * each damage case sets the length, header and data exactly.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "files/safetensors_file.hpp"

namespace fs = std::filesystem;
using transformers::SafeTensors;
using transformers::testing::slurp;

namespace {

fs::path fixtures() { return fs::path(LH_REF_MODELS_DIR); }

// The static local is built on the first call and destroyed at program exit. The process id in its
// name keeps test processes that run at the same time apart. Removal takes an error_code, so a
// failure there cannot throw during shutdown.
fs::path temp_dir() {
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("lh-safetensors-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } dir;
  return dir.path;
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A file of our own layout: the length, the header text, the data.
std::string file_with_header(const std::string& header, std::size_t data_bytes) {
  // Eight little-endian length bytes, then the header, then data_bytes bytes of 0x01. No padding
  // is added, so a header's length need not be a multiple of 8.
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  return out + header + std::string(data_bytes, '\x01');
}

TEST(SafeTensors, ReadsEveryTensorOfAHubFileAsAViewOfTheMapping) {
  fs::path dir = fixtures() / "nllb-200-tiny";
  auto ref = nlohmann::json::parse(slurp(dir / "ref.json"));
  auto file = SafeTensors::open((dir / "model.safetensors").string());
  ASSERT_TRUE(file.ok()) << file.error();
  auto keys = ref["weights"]["safetensors_keys"].get<std::vector<std::string>>();
  // The count has to equal ref.json's key list, so the file holds no tensor beyond those keys.
  EXPECT_EQ((*file)->header().tensors.size(), keys.size());
  for (const auto& k : keys) EXPECT_TRUE((*file)->contains(k)) << k;
  // Tied aliases are not in hub files.
  EXPECT_FALSE((*file)->contains("lm_head.weight"));

  auto a = (*file)->get("model.shared.weight");
  auto b = (*file)->get_float("model.shared.weight", {1206, 32});
  ASSERT_TRUE(a.ok() && b.ok());
  // get and get_float on an F32 tensor must share storage.
  EXPECT_EQ(a->data_ptr(), b->data_ptr()) << "an F32 tensor must not be copied";
  EXPECT_EQ(a->scalar_type(), at::kFloat);
  // The two rows beyond the tokenizer's vocabulary are zero in this fixture.
  EXPECT_EQ(a->slice(0, 1204).abs().sum().item<float>(), 0.f);
}

TEST(SafeTensors, TensorsOutliveTheirFileObject) {
  at::Tensor t;
  {
    auto file = SafeTensors::open((fixtures() / "bart-large-cnn-tiny" / "model.safetensors").string());
    ASSERT_TRUE(file.ok()) << file.error();
    auto r = (*file)->get("final_logits_bias");
    ASSERT_TRUE(r.ok()) << r.error();
    // The tensor is copied out before the block ends and the file object is destroyed. The checks
    // below then read its data, so the tensor must keep the mapped bytes alive on its own.
    t = *r;
  }
  EXPECT_EQ(t.dim(), 2);
  EXPECT_TRUE(std::isfinite(t.sum().item<float>()));
}

TEST(SafeTensors, WritesAndReadsEveryDtypeAndConvertsHalfPrecisionToFloat) {
  fs::path p = temp_dir() / "dtypes.safetensors";
  // The values are 0/8 through 11/8.
  at::Tensor f = at::arange(12, at::kFloat).view({3, 4}) / 8;
  std::vector<std::pair<std::string, at::Tensor>> tensors = {
      {"f32", f},
      {"f16", f.to(at::kHalf)},
      {"bf16", f.to(at::kBFloat16)},
      {"f64", f.to(at::kDouble)},
      {"i64", at::arange(5, at::kLong)},
      {"empty", at::empty({0, 4}, at::kFloat)},
  };
  auto w = transformers::write_safetensors(p.string(), tensors, {{"format", "pt"}});
  ASSERT_TRUE(w.ok()) << w.error();
  auto file = SafeTensors::open(p.string());
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ((*file)->header().metadata.at("format"), "pt");
  // The writer must start the data on an 8-byte boundary.
  EXPECT_EQ((*file)->header().data_offset % 8, 0u);
  for (const char* name : {"f32", "f16", "bf16", "f64"}) {
    auto t = (*file)->get_float(name, {3, 4});
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->scalar_type(), at::kFloat);
    EXPECT_TRUE(at::equal(*t, f)) << name;  // eighths are exact in every format
  }
  auto i = (*file)->get("i64");
  ASSERT_TRUE(i.ok());
  EXPECT_TRUE(at::equal(*i, at::arange(5, at::kLong)));
  // A tensor with zero elements, shape {0, 4}, still reads as float.
  auto e = (*file)->get_float("empty", {0, 4});
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->numel(), 0);
  // get_float refuses an integer tensor, and the error names its dtype.
  auto not_float = (*file)->get_float("i64", {5});
  ASSERT_FALSE(not_float.ok());
  EXPECT_NE(not_float.error().find("i64"), std::string::npos);
}

// One damaged file: a label for failure messages, the raw bytes, and text that the error must
// contain.
struct Damage {
  const char* what;
  std::string bytes;
  const char* expected;  // part of the error text
};

TEST(SafeTensors, DamagedFilesAreClearErrors) {
  const std::string good = R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  std::string truncated = file_with_header(good, 16);
  // Dropping the last 3 bytes leaves 13 of w's 16 data bytes.
  truncated.resize(truncated.size() - 3);
  std::string long_length = file_with_header(good, 16);
  // Setting the two low bytes to 0xff declares a header of at least 65535 bytes, far more than the
  // file holds.
  long_length[0] = static_cast<char>(0xff);
  long_length[1] = static_cast<char>(0xff);
  // "length only" declares a header of 0 bytes. For "shape against range", 2 × 3 floats need 24
  // bytes but the range is 16. For "overflowing shape", the element count times 4 does not fit in
  // 64 bits.
  const std::vector<Damage> cases = {
      {"empty file", "", "shorter than the 8-byte header length"},
      {"length only", std::string(8, '\0'), "too small"},
      {"header past the end", long_length, "runs past the end of the file"},
      {"truncated data", truncated, "tensor w: its byte range [0, 16) runs past the end"},
      {"not JSON", file_with_header("{\"w\": [", 16), "not valid JSON"},
      {"not an object", file_with_header("[1,2]", 0), "not a JSON object"},
      {"unknown dtype", file_with_header(R"({"w":{"dtype":"Q4","shape":[2],"data_offsets":[0,2]}})", 2),
       "tensor w: unknown dtype Q4"},
      {"shape against range",
       file_with_header(R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,16]}})", 16),
       "tensor w: its shape needs 24 bytes but its range holds 16"},
      {"negative size", file_with_header(R"({"w":{"dtype":"F32","shape":[-4],"data_offsets":[0,16]}})", 16),
       "not a size"},
      {"overflowing shape",
       file_with_header(
           R"({"w":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,16]}})", 16),
       "too large"},
      {"reversed range", file_with_header(R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[8,0]}})", 8),
       "ends before it begins"},
      {"overlap",
       file_with_header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                        R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                        12),
       "tensors a and b overlap"},
      {"no offsets", file_with_header(R"({"w":{"dtype":"F32","shape":[2]}})", 8), "data_offsets"},
  };
  fs::path dir = temp_dir();
  // Every case reuses one path, and each write_file truncates the previous case's file.
  for (const auto& c : cases) {
    fs::path p = dir / "damaged.safetensors";
    write_file(p, c.bytes);
    auto r = SafeTensors::open(p.string());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.what << ": " << r.error();
    // Every error must also name the file's path.
    EXPECT_NE(r.error().find(p.string()), std::string::npos) << c.what << ": " << r.error();
  }
}

TEST(SafeTensors, AMissingOrMisshapenTensorNamesFileAndTensor) {
  std::string path = (fixtures() / "bart-large-cnn-tiny" / "model.safetensors").string();
  auto file = SafeTensors::open(path);
  ASSERT_TRUE(file.ok()) << file.error();
  auto missing = (*file)->get_float("model.encoder.layers.9.fc1.weight", {64, 32});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("model.encoder.layers.9.fc1.weight"), std::string::npos);
  EXPECT_NE(missing.error().find(path), std::string::npos);
  auto misshapen = (*file)->get_float("model.shared.weight", {1260, 16});
  ASSERT_FALSE(misshapen.ok());
  // Asking for {1260, 16} must report the stored shape, [1260, 32].
  EXPECT_NE(misshapen.error().find("[1260, 32]"), std::string::npos) << misshapen.error();
  // lm_head.weight is absent, so the read succeeds through the second name.
  auto tied = (*file)->get_float_any({"lm_head.weight", "model.shared.weight"}, {1260, 32});
  ASSERT_TRUE(tied.ok()) << tied.error();
  // Opening a file that does not exist fails.
  EXPECT_FALSE(SafeTensors::open((fs::path(path).parent_path() / "absent.safetensors").string()).ok());
}

}  // namespace
