// The service object called directly, as the server dispatch calls it.
#include "text_extract_service/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pdf_fixtures.hpp"

namespace {

using pb::text_extract::TextExtractReply;
using pb::text_extract::TextExtractRequest;
using pb::text_extract::TextPage;
using text_extract_service::TextExtractService;

// What one direct call gives back, plus everything it wrote to stdout and stderr.
struct Outcome {
  rpc::Reply<TextExtractReply> reply;
  std::string out;
  std::string err;
};

// Calls the service outside any server, capturing both streams around the call.
Outcome extract(const std::string& path) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The request carries a metadata entry that must not show up in the reply, as checked below.
  auto reply = TextExtractService{}.extract_text({TextExtractRequest{path}, {{"x-ignored", "1"}}});
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {std::move(reply), std::move(out), std::move(err)};
}

TEST(TextExtractService, RepliesWithEveryPageAndPrintsOneQuotedLine) {
  pdf_fixtures::TempDir dir;
  const auto pdf = pdf_fixtures::create_pdf(
      dir.path(), "a \\ \"b\"\tc.pdf",
      {pdf_fixtures::text_page({{"first"}}), pdf_fixtures::graphics_page(), pdf_fixtures::text_page({{"third"}})});
  const Outcome o = extract(pdf.string());
  ASSERT_TRUE(o.reply.ok()) << o.reply.error().message;
  // Text pages end with two newlines from the reader, the graphics page is empty, and numbering
  // starts at 0.
  const TextExtractReply expected{{{0, "first\n\n"}, {1, ""}, {2, "third\n\n"}}, pdf.string()};
  EXPECT_EQ(o.reply.value().message, expected);
  EXPECT_TRUE(o.reply.value().metadata.empty());
  // Backslash, quote and tab in the name come out as \\, \" and \t in the progress line.
  EXPECT_EQ(o.out, "Got a request to extract text from \"" + dir.path().string() + "/a \\\\ \\\"b\\\"\\tc.pdf\"\n");
  // Nothing goes to stderr, even on success.
  EXPECT_EQ(o.err, "");
}

// The line comes before the file is opened, so failures print it too; the
// status is 13 with the reader's text and nothing else.
TEST(TextExtractService, FailuresAreInternalWithTheReaderText) {
  pdf_fixtures::TempDir dir;
  const std::string missing = (dir / "gone.pdf").string();
  const auto epub = pdf_fixtures::epub_book(dir.path(), "book.epub").string();
  // The missing file's message is MuPDF's, compared in full; the nul byte at index 2 of the path
  // is refused with that position.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "MuPDF error, code: 2, message: cannot open " + missing + ": No such file or directory"},
      {epub, "invalid pdf document"},
      {std::string("ab\0c", 4), "nul byte found in provided data at position: 2"},
  };
  for (const auto& [path, message] : cases) {
    const Outcome o = extract(path);
    ASSERT_FALSE(o.reply.ok());
    // The whole status must equal internal with exactly the reader's message, so no prefix or
    // extra detail is allowed.
    EXPECT_EQ(o.reply.error(), rpc::Status::internal(message));
    EXPECT_EQ(o.out.rfind("Got a request to extract text from \"", 0), 0u) << o.out;
    // A failure prints the progress line once and adds no second line.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
    EXPECT_EQ(o.err, "");
  }
}

}  // namespace
