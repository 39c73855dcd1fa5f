/*
 * Tests the embedding in two ways. First, the generated list must hold every file of the fixture
 * folder, sorted by path, and each entry must Brotli-decompress back to that file's bytes. Second,
 * the tool binary is run through the shell. It must rewrite its output only when the input folder
 * changed, give an empty list for an empty folder, and fail without writing anything for a missing
 * folder. The fixture gives each tool test a fresh temporary folder named after the process.
 */
#include <brotli/decode.h>
#include <embed_assets/embedded_file.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace embed_fixture {
embed_assets::EmbeddedFiles files();
}

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string decompress(const embed_assets::EmbeddedFile& f) {
  // The buffer is sized to original_size up front; the decoder writes at most `size` bytes and
  // sets `size` to the count actually written, so the resize trims to that.
  std::string out(f.original_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(f.size, f.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS) << f.path;
  out.resize(size);
  return out;
}

int run_tool(const fs::path& in, const fs::path& out) {
  std::string cmd = std::string(EMBED_ASSETS_EXE) + " --input '" + in.string() + "' --output '" + out.string() +
                    "' --namespace t --function f 2>/dev/null";
  int status = std::system(cmd.c_str());
  // std::system returns a wait status; a tool ended by a signal gives -1, so it never passes as
  // exit code 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedAssets, EveryFileOfTheFolderRoundTripsSortedByPath) {
  auto files = embed_fixture::files();
  std::vector<std::string> paths;
  for (const auto& f : files) {
    paths.emplace_back(f.path);
    // Entry paths start with "/", e.g. "/sub/random.bin"; dropping it makes the path relative so
    // it joins under FIXTURE_DIR.
    fs::path source = fs::path(FIXTURE_DIR) / std::string(f.path.substr(1));
    EXPECT_EQ(decompress(f), slurp(source)) << f.path;
  }
  std::vector<std::string> expected = {"/.keep", "/index.html", "/sub/deeper/style.css", "/sub/random.bin"};
  EXPECT_EQ(paths, expected);
}

class EmbedAssetsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at once apart, and remove_all first clears
    // anything a killed run left behind.
    dir = fs::temp_directory_path() / ("embed_assets_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(EmbedAssetsTool, RewritesOnlyWhenTheFolderChanged) {
  std::ofstream(dir / "in" / "a.txt") << "one";
  fs::path out = dir / "out.cpp";
  ASSERT_EQ(run_tool(dir / "in", out), 0);
  std::string first = slurp(out);
  auto stamp = fs::last_write_time(out);

  // The pause lets a rewrite show up as a later write time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(run_tool(dir / "in", out), 0);
  EXPECT_EQ(fs::last_write_time(out), stamp) << "unchanged folder must not touch the output";

  std::ofstream(dir / "in" / "b.txt") << "two";
  ASSERT_EQ(run_tool(dir / "in", out), 0);
  std::string second = slurp(out);
  EXPECT_NE(first, second);
  EXPECT_NE(second.find("\"/b.txt\""), std::string::npos);
}

TEST_F(EmbedAssetsTool, EmptyFolderGivesAnEmptyListAndAMissingFolderFails) {
  fs::path out = dir / "out.cpp";
  // The "in" folder exists but holds nothing.
  ASSERT_EQ(run_tool(dir / "in", out), 0);
  EXPECT_NE(slurp(out).find("return {};"), std::string::npos);
  EXPECT_NE(run_tool(dir / "missing", dir / "other.cpp"), 0);
  EXPECT_FALSE(fs::exists(dir / "other.cpp"));
}

}  // namespace
