#include "pdf_utils/pdf.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "pdf_fixtures.hpp"

namespace {

using pdf_fixtures::TempDir;
using pdf_utils::Pdf;
using pdf_utils::PdfError;
namespace fs = std::filesystem;

using Pages = std::vector<std::pair<std::string, std::size_t>>;

// The documents shared by the tests of this file, made once.
struct Corpus {
  TempDir dir;
  fs::path image = pdf_fixtures::png_image(dir.path(), "scan.png");
  // Page 0: two one-line blocks; page 1: an image and a shape, no text;
  // page 2: one block of three lines with a Latin-1 letter.
  fs::path three = pdf_fixtures::create_pdf(
      dir.path(), "three.pdf",
      {pdf_fixtures::text_page({{"Hello world"}, {"Second block"}}), pdf_fixtures::graphics_page(image),
       pdf_fixtures::text_page({{"Third page", "caf\xE9 (au lait)", "back\\slash"}})});
  fs::path zero = pdf_fixtures::zero_page_pdf(dir.path(), "zero.pdf");
  fs::path heavy = pdf_fixtures::text_heavy_pdf(dir.path(), "heavy.pdf", 6, 50, 90);
  fs::path four = pdf_fixtures::create_pdf(
      dir.path(), "four.pdf",
      {pdf_fixtures::text_page({{"one"}}), pdf_fixtures::text_page({{"Big two"}}), pdf_fixtures::text_page({{"three"}}),
       pdf_fixtures::text_page({{"four"}})});
  // Claims five pages but has four: the fifth cannot be loaded.
  fs::path broken_fifth = pdf_fixtures::overcounted_pdf(four, dir / "broken-fifth.pdf", 1);
  // Page 2 writes a lone surrogate, which is not UTF-8.
  fs::path bad_utf8 = pdf_fixtures::lone_surrogate_pdf(four, dir / "bad-utf8.pdf", 1);
  // Text set far beyond the media box, and an annotation over page content.
  fs::path off_page = pdf_fixtures::create_pdf(
      dir.path(), "off-page.pdf",
      {"%%MediaBox 0 0 300 300\n%%Font F1 Helvetica\n"
       "BT /F1 12 Tf 20 250 Td (Inside) Tj ET\nBT /F1 12 Tf 900 900 Td (Outside) Tj ET\n"});
  fs::path annotated = pdf_fixtures::annotated_pdf(off_page, dir / "annotated.pdf", "Annotation words");
  fs::path cbz = pdf_fixtures::cbz_archive(dir.path(), "comic.cbz");
  fs::path epub = pdf_fixtures::epub_book(dir.path(), "book.epub");
  fs::path text_file = write(dir / "notes.txt", "Just some plain text.\n");
  fs::path text_named_pdf = write(dir / "notes.pdf", "Just some plain text.\n");

  static fs::path write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

Pages read_ok(const fs::path& path) {
  auto result = Pdf::new_(path.string());
  EXPECT_TRUE(result.ok()) << path << ": " << result.error().to_string();
  return result.ok() ? result.value().pages : Pages{};
}

TEST(Pdf, ThreePagesInOrderWithTheirLayout) {
  const Pages pages = read_ok(corpus().three);
  const Pages expected = {
      {"Hello world\n\nSecond block\n\n", 0},
      {"", 1},
      {"Third page\ncaf\u00e9 (au lait)\nback\\slash\n\n", 2},
  };
  EXPECT_EQ(pages, expected);
}

// Only the page's own content counts: nothing is clipped to the media box,
// and annotations add nothing (mutool draw would print the annotation too).
TEST(Pdf, PageContentOnlyUnclipped) {
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {{"off page", corpus().off_page}, {"annotated", corpus().annotated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_ok(c.path), (Pages{{"Inside\n\nOutside\n\n", 0}}));
  }
  EXPECT_NE(pdf_fixtures::mutool_page_text(corpus().annotated, 0).find("Annotation words"), std::string::npos);
}

TEST(Pdf, ZeroPagesIsAnEmptyDocument) { EXPECT_TRUE(read_ok(corpus().zero).empty()); }

// Independent reference: mutool's own text output, page by page.
TEST(Pdf, PageTextsEqualMutoolDrawText) {
  for (const fs::path& path : {corpus().three, corpus().heavy, corpus().four}) {
    SCOPED_TRACE(path.string());
    const Pages pages = read_ok(path);
    ASSERT_EQ(static_cast<int>(pages.size()), pdf_fixtures::mutool_page_count(path));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].second, i);
      EXPECT_EQ(pages[i].first, pdf_fixtures::mutool_page_text(path, static_cast<int>(i))) << "page " << i;
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string path;
  PdfError::Kind kind;
  std::string text_prefix;  // the whole text unless `prefix_only`
  bool prefix_only;
};

std::vector<ErrorCase> error_cases() {
  const Corpus& c = corpus();
  const std::string missing = (c.dir / "no-such-file.pdf").string();
  return {
      {"missing", missing, PdfError::Kind::MuPdf,
       "MuPDF error, code: 2, message: cannot open " + missing + ": No such file or directory", false},
      {"directory", c.dir.path().string(), PdfError::Kind::NotRegularFile,
       "not a regular file: " + c.dir.path().string() + " is a directory", false},
      {"png", c.image.string(), PdfError::Kind::InvalidPdfDocument, "invalid pdf document", false},
      {"cbz", c.cbz.string(), PdfError::Kind::InvalidPdfDocument, "invalid pdf document", false},
      {"epub", c.epub.string(), PdfError::Kind::InvalidPdfDocument, "invalid pdf document", false},
      // No handler claims ".txt", so MuPDF falls back to its PDF parser.
      // MuPDF 1.21 loses the code of errors it rethrows after cleaning up
      // (it reports 0), so only the kind and the prefix are fixed here.
      {"txt", c.text_file.string(), PdfError::Kind::MuPdf, "MuPDF error, code: ", true},
      {"text named pdf", c.text_named_pdf.string(), PdfError::Kind::MuPdf, "MuPDF error, code: ", true},
      {"nul", std::string("/tmp\0/x.pdf", 11), PdfError::Kind::Nul, "nul byte found in provided data at position: 4",
       false},
      {"nul at 5", std::string("three") + '\0' + c.three.string(), PdfError::Kind::Nul,
       "nul byte found in provided data at position: 5", false},
      {"fifth page", c.broken_fifth.string(), PdfError::Kind::MuPdf,
       "MuPDF error, code: 2, message: cannot find page 5 in page tree", false},
      {"not utf-8", c.bad_utf8.string(), PdfError::Kind::Io, "stream did not contain valid UTF-8", false},
  };
}

TEST(Pdf, ErrorsCarryTheirKindAndTextAndPrintNothing) {
  for (const ErrorCase& ec : error_cases()) {
    SCOPED_TRACE(ec.name);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto result = Pdf::new_(ec.path);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ec.kind);
    if (ec.prefix_only)
      EXPECT_EQ(result.error().to_string().rfind(ec.text_prefix, 0), 0u) << result.error().to_string();
    else
      EXPECT_EQ(result.error().to_string(), ec.text_prefix);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
  }
}

// A path that is not a regular file is refused at once, before MuPDF reads
// anything: a device never ends (MuPDF would repair /dev/zero forever), a FIFO
// nobody writes would block its reader for good.
TEST(Pdf, NonRegularFilesAreRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = (dir / "nobody-writes.pdf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir / "socket.pdf").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const struct {
    const char* name;
    std::string path;
    PdfError expected;
  } cases[] = {
      {"/dev/zero", "/dev/zero", PdfError::not_regular_file("/dev/zero", "character device")},
      {"/dev/urandom", "/dev/urandom", PdfError::not_regular_file("/dev/urandom", "character device")},
      {"a FIFO nobody writes", fifo, PdfError::not_regular_file(fifo, "FIFO")},
      {"a directory", dir.path().string(), PdfError::not_regular_file(dir.path().string(), "directory")},
      // The kernel refuses to open a socket at all.
      {"a socket", socket_path,
       PdfError::mupdf(2, "cannot open " + socket_path + ": No such device or address")},
  };
  std::size_t files_before = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++files_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a thread of its own, so that a read that never ends fails the test
    // instead of hanging it.
    auto done = std::make_shared<std::promise<runtime::Result<Pdf, PdfError>>>();
    auto answer = done->get_future();
    const auto start = std::chrono::steady_clock::now();
    std::thread([done, path = c.path] { done->set_value(Pdf::new_(path)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer for " << c.path;
    const auto took = std::chrono::steady_clock::now() - start;
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected) << result.error().to_string();
    std::printf("refused %-22s in %8.3f ms: %s\n", c.name,
                std::chrono::duration<double, std::milli>(took).count(), result.error().to_string().c_str());
  }
  EXPECT_EQ(PdfError::not_regular_file("/dev/zero", "character device").to_string(),
            "not a regular file: /dev/zero is a character device");
  // Nothing left open, and nobody waits on the FIFO: a writer that does not
  // wait finds no reader.
  std::size_t files_after = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++files_after;
  EXPECT_EQ(files_after, files_before);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  if (writer >= 0) ::close(writer);
  ::close(listener);
}

TEST(Pdf, ErrorTexts) {
  EXPECT_EQ(PdfError::nul(5).to_string(), "nul byte found in provided data at position: 5");
  EXPECT_EQ(PdfError::mupdf(-3, "x \xEF\xBF\xBD y").to_string(), "MuPDF error, code: -3, message: x \xEF\xBF\xBD y");
  EXPECT_EQ(PdfError::invalid_pdf_document().to_string(), "invalid pdf document");
  EXPECT_EQ(PdfError::io().to_string(), "stream did not contain valid UTF-8");
}

// A failure leaves nothing behind: the same thread reads the next file fine.
TEST(Pdf, AFailureDoesNotDisturbTheNextCall) {
  for (const ErrorCase& ec : error_cases()) ASSERT_FALSE(Pdf::new_(ec.path).ok()) << ec.name;
  EXPECT_EQ(read_ok(corpus().three).size(), 3u);
}

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A document left undropped keeps its file open (MuPDF's store keeps such a
// document reachable, so a leak checker alone would not see it).
TEST(Pdf, EveryPathClosesTheFile) {
  const std::vector<fs::path> docs = {corpus().three, corpus().heavy, corpus().zero, corpus().four};
  const auto errors = error_cases();
  for (const auto& d : docs) ASSERT_TRUE(Pdf::new_(d.string()).ok());
  const std::size_t before = open_files();
  for (int round = 0; round < 3; ++round) {
    for (const auto& d : docs) ASSERT_TRUE(Pdf::new_(d.string()).ok());
    for (const auto& ec : errors) ASSERT_FALSE(Pdf::new_(ec.path).ok());
  }
  EXPECT_EQ(open_files(), before);
}

// Every thread gets its own context; the texts must not depend on who else
// is reading at the same time.
TEST(Pdf, ConcurrentReadsMatchSerialReads) {
  const std::vector<fs::path> docs = {corpus().three, corpus().heavy, corpus().zero, corpus().four};
  std::vector<Pages> serial;
  for (const auto& d : docs) serial.push_back(read_ok(d));
  const auto errors = error_cases();

  constexpr int kThreads = 12, kRounds = 4;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t k = 0; k < docs.size(); ++k) {
          const std::size_t d = (k + t) % docs.size();
          auto result = Pdf::new_(docs[d].string());
          if (!result.ok() || result.value().pages != serial[d]) failures[t] += docs[d].string() + " differs; ";
        }
        const ErrorCase& ec = errors[(t + r) % errors.size()];
        auto failed = Pdf::new_(ec.path);
        if (failed.ok() || failed.error().kind != ec.kind) failures[t] += std::string(ec.name) + " differs; ";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
