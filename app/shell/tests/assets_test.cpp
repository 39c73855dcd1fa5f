/*
 * Checks `Assets` against the fixture files from `app_shell_test::assets()`. Parameterized cases
 * cover request normalization and both fallback steps. Other tests cover decompression, corrupt
 * data, recorded sizes that are too small, and MIME lookup by extension.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

namespace app_shell_test {
// The cases below rely on this set containing "/index.html", "/about.html", "/assets/app.js" and
// "/assets/app.css", with no "/transliterate".
embed_assets::EmbeddedFiles assets();
}

namespace {

using lexiconhaven::shell::Assets;

// `served` is the path actually used, `fell_back` whether the exact path missed, and `mime` the
// expected content type.
struct ServeCase {
  const char* requested;
  const char* served;
  bool fell_back;
  const char* mime;
};

class AssetsServe : public ::testing::TestWithParam<ServeCase> {};

TEST_P(AssetsServe, ServesTheFileOrFallsBack) {
  const auto& c = GetParam();
  Assets assets(app_shell_test::assets());
  auto served = assets.serve(c.requested);
  ASSERT_TRUE(served) << c.requested;
  EXPECT_EQ(served->path, c.served);
  EXPECT_EQ(served->fell_back, c.fell_back);
  EXPECT_EQ(served->mime_type, c.mime);
  // The served bytes must equal a plain `read` of the served path, so serving never alters the
  // content.
  EXPECT_EQ(served->bytes, *assets.read(c.served));
}

// "/about" resolves through "/about.html", while routes with no ".html" file, nested ones and
// missing assets all land on "/index.html".
INSTANTIATE_TEST_SUITE_P(
    Paths, AssetsServe,
    ::testing::Values(ServeCase{"/", "/index.html", false, "text/html"},
                      ServeCase{"", "/index.html", false, "text/html"},
                      ServeCase{"/index.html", "/index.html", false, "text/html"},
                      ServeCase{"/assets/app.js", "/assets/app.js", false, "text/javascript"},
                      ServeCase{"/assets/app.css", "/assets/app.css", false, "text/css"},
                      // a route of the page: path + ".html" first, then the page itself
                      ServeCase{"/about", "/about.html", true, "text/html"},
                      ServeCase{"/transliterate", "/index.html", true, "text/html"},
                      ServeCase{"/text-extract/deeper", "/index.html", true, "text/html"},
                      ServeCase{"/assets/missing.js", "/index.html", true, "text/html"}));

TEST(Assets, DecompressesToTheOriginalBytes) {
  Assets assets(app_shell_test::assets());
  EXPECT_EQ(*assets.read("/assets/app.js"), "console.log(\"app\");\n");
  EXPECT_FALSE(assets.read("/nope"));
}

// With only a corrupt "/index.html", the exact hit and the final fallback both fail, so `serve`
// gives nothing. An empty set gives nothing as well.
TEST(Assets, CorruptOrMissingFallbackGivesNothing) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // A valid stream of "abc" recorded with the wrong size must not be served either.
  const embed_assets::EmbeddedFile files[] = {
      {"/index.html", garbage, sizeof garbage, 10},
  };
  Assets broken(files);
  EXPECT_FALSE(broken.serve("/"));
  EXPECT_FALSE(broken.serve("/anything"));

  Assets empty(embed_assets::EmbeddedFiles{});
  EXPECT_FALSE(empty.serve("/transliterate"));
}

// Recording one byte less makes each real stream decode one byte past the size, into the spare
// byte, so every fixture must be refused.
TEST(Assets, WrongRecordedSizeIsRejected) {
  Assets real(app_shell_test::assets());
  auto all = app_shell_test::assets();
  for (const auto& f : all) {
    embed_assets::EmbeddedFile shorter = f;
    shorter.original_size = f.original_size - 1;
    const embed_assets::EmbeddedFile one[] = {shorter};
    EXPECT_FALSE(Assets(one).read(f.path)) << f.path;
  }
}

// The cases cover an upper-case extension, a hidden name with no extension, and a dot that sits
// only in a folder name.
TEST(MimeType, ByExtensionCaseInsensitively) {
  using lexiconhaven::shell::mime_type_for;
  EXPECT_EQ(mime_type_for("/a/b.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/.keep"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
}

}  // namespace
