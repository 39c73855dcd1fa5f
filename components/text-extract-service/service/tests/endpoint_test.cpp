// The service behind a real gRPC endpoint on the loopback, called through the
// client function.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include "pdf_fixtures.hpp"
#include "pdf_utils/pdf.hpp"
#include "rpc/server.hpp"
#include "text_extract_service/client.hpp"
#include "text_extract_service/service.hpp"

namespace {

namespace fs = std::filesystem;
using pb::text_extract::TextExtractReply;
using pb::text_extract::TextPage;

// Fixture files made once in one temporary folder and shared by every test; the middle page of the
// three-page file holds only graphics.
struct Corpus {
  pdf_fixtures::TempDir dir;
  // A name that the progress line must escape.
  fs::path three = pdf_fixtures::create_pdf(
      dir.path(), "we\"ird\nname.pdf",
      {pdf_fixtures::text_page({{"Hello world"}, {"Second block"}}), pdf_fixtures::graphics_page(),
       pdf_fixtures::text_page({{"Third page", "caf\xE9"}})});
  fs::path zero = pdf_fixtures::zero_page_pdf(dir.path(), "zero.pdf");
  fs::path heavy = pdf_fixtures::text_heavy_pdf(dir.path(), "heavy.pdf", 8, 50, 90);
  fs::path epub = pdf_fixtures::epub_book(dir.path(), "book.epub");
  fs::path image = pdf_fixtures::png_image(dir.path(), "scan.png");
  // About 4.5 MB of text: more than a reply may carry.
  fs::path large = pdf_fixtures::text_heavy_pdf(dir.path(), "large.pdf", 30, 300, 500);
};

// The function-local static builds the corpus on first use and keeps it for the rest of the run.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

class Endpoint : public testing::Test {
 protected:
  // One server for the whole suite on a port the system picks; the tests reach it through
  // address_.
  static void SetUpTestSuite() {
    host_ = new rpc::ServerHost;
    host_->add(std::make_shared<pb::text_extract::TextExtractServer>(
        std::make_shared<text_extract_service::TextExtractService>()));
    auto port = host_->start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    address_ = "[::1]:" + std::to_string(port.value());
  }
  static void TearDownTestSuite() {
    host_->shutdown();
    delete host_;
    host_ = nullptr;
  }

  // Each call opens and closes its own connection through the client function.
  static rpc::CallResult<TextExtractReply> call(const std::string& path) {
    return text_extract_service::run(address_, path);
  }

  static inline rpc::ServerHost* host_ = nullptr;
  static inline std::string address_;
};

// The exact text the service prints, newline included, for a path already in its quoted form.
std::string progress_line(const std::string& quoted_path) {
  return "Got a request to extract text from " + quoted_path + "\n";
}

TEST_F(Endpoint, ThreePagesNumberedFromZeroWithThePathUnchanged) {
  const std::string path = corpus().three.string();
  testing::internal::CaptureStdout();
  auto reply = call(path);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();

  EXPECT_EQ(reply.value().path, path);
  std::vector<TextPage> expected;
  // The expected text of each page is what mutool gives for it, so the reply is checked against a
  // separate extractor.
  for (int i = 0; i < 3; ++i)
    expected.push_back(TextPage{static_cast<std::uint32_t>(i), pdf_fixtures::mutool_page_text(path, i)});
  EXPECT_EQ(reply.value().pages, expected);
  // The graphics-only page gives empty text.
  EXPECT_EQ(reply.value().pages[1].text, "");

  const std::string dir = corpus().dir.path().string();
  // The quote and newline in the file name come out as \" and \n, so the progress line stays one
  // line.
  EXPECT_EQ(out, progress_line("\"" + dir + "/we\\\"ird\\nname.pdf\""));
}

TEST_F(Endpoint, ZeroPagesIsAnEmptyReply) {
  auto reply = call(corpus().zero.string());
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply.value(), (TextExtractReply{{}, corpus().zero.string()}));
}

TEST_F(Endpoint, ReaderFailuresAreStatus13WithTheReaderText) {
  struct Case {
    const char* name;
    std::string path;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix;
    std::string line;
  };
  const std::string missing = (corpus().dir / "missing.pdf").string();
  // A missing file and an empty path fail inside MuPDF with a code the test does not fix, so only
  // the prefix is compared; in the nul case position 5 is the index of the nul byte right after
  // /tmp/.
  const std::vector<Case> cases = {
      {"missing", missing, "MuPDF error, code: ", true, progress_line("\"" + missing + "\"")},
      {"epub", corpus().epub.string(), "invalid pdf document", false,
       progress_line("\"" + corpus().epub.string() + "\"")},
      {"image", corpus().image.string(), "invalid pdf document", false,
       progress_line("\"" + corpus().image.string() + "\"")},
      {"nul", std::string("/tmp/\0x.pdf", 11), "nul byte found in provided data at position: 5", false,
       progress_line("\"/tmp/\\0x.pdf\"")},
      {"empty", "", "MuPDF error, code: ", true, progress_line("\"\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    auto reply = call(c.path);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(reply.ok());
    const rpc::ClientError& e = reply.error();
    // A Status error means the call reached the service and got a status back, not a connection
    // failure.
    ASSERT_EQ(e.kind, rpc::ClientError::Kind::Status) << e.to_string();
    EXPECT_EQ(e.status.code, rpc::code::kInternal);
    // rfind from 0 returns 0 only when the message starts with the prefix.
    if (c.prefix)
      EXPECT_EQ(e.status.message.rfind(c.message, 0), 0u) << e.status.message;
    else
      EXPECT_EQ(e.status.message, c.message);
    EXPECT_EQ(out, c.line);
  }
}

// The reply of one call made on a thread of its own, or nothing when it has
// not come within the time: a call that never ends fails the test instead
// of hanging it.
std::optional<rpc::CallResult<TextExtractReply>> call_within(const std::string& address, const std::string& path,
                                                             std::chrono::seconds limit) {
  // The promise is shared so the detached thread can still set it after this function has returned
  // on a timeout.
  auto done = std::make_shared<std::promise<rpc::CallResult<TextExtractReply>>>();
  auto answer = done->get_future();
  // Detached so that a call that never returns cannot keep the test from finishing.
  std::thread([done, address, path] { done->set_value(text_extract_service::run(address, path)); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Nobody has the FIFO open for reading, nor waits to: a writer that does not
// wait finds no reader.
bool fifo_has_no_reader(const std::string& fifo) {
  // Opening a FIFO for writing without blocking fails with ENXIO when no process has it open for
  // reading.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // errno is saved before close can change it.
  const int error = errno;
  if (writer >= 0) ::close(writer);
  return writer < 0 && error == ENXIO;
}

TEST_F(Endpoint, PathsThatAreNotRegularFilesAreRefusedAtOnce) {
  pdf_fixtures::TempDir dir;
  const std::string fifo = (dir / "nobody-writes.pdf").string();
  // Opening a FIFO for reading waits for a writer, and none ever comes here, so the call only ends
  // in time if the path is refused without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "not a regular file: /dev/zero is a character device"},
      {"/dev/urandom", "not a regular file: /dev/urandom is a character device"},
      {fifo, "not a regular file: " + fifo + " is a FIFO"},
      {dir.path().string(), "not a regular file: " + dir.path().string() + " is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    // 30 s is a ceiling against a hang, not the expected time; the printed duration shows the real
    // one.
    auto reply = call_within(address_, c.path, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.has_value()) << "no answer";
    ASSERT_FALSE(reply->ok());
    EXPECT_EQ(reply->error().status.code, rpc::code::kInternal) << reply->error().to_string();
    EXPECT_EQ(reply->error().status.message, c.message);
    std::printf("ExtractText %s answered in %.3f ms: %s\n", c.path.c_str(),
                std::chrono::duration<double, std::milli>(took).count(), reply->error().to_string().c_str());
  }

  // Many calls on the FIFO at once: every one answered, and no thread is
  // left waiting for a writer.
  constexpr int kCalls = 200;
  // Captured so that the progress lines of the 200 calls can be counted and kept off the report.
  testing::internal::CaptureStdout();
  std::vector<std::future<std::optional<rpc::CallResult<TextExtractReply>>>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call_within(address_, fifo, std::chrono::seconds(60)); }));
  int refused = 0;
  for (auto& c : calls) {
    auto reply = c.get();
    // A timed-out call gives nullopt and is not counted, so any hang shows as refused falling
    // short of kCalls.
    if (reply && !reply->ok() && reply->error().status.message == "not a regular file: " + fifo + " is a FIFO") ++refused;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused, kCalls);
  // (Opening it to look also lets go any reader that waits, so that the
  // test can end.)
  EXPECT_TRUE(fifo_has_no_reader(fifo));
  // One progress line per call, printed even though every call was refused.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kCalls);
}

TEST_F(Endpoint, AReplyOverTheLimitIsRefusedByTheClient) {
  auto pdf = pdf_utils::Pdf::new_(corpus().large.string());
  ASSERT_TRUE(pdf.ok());
  TextExtractReply full{{}, corpus().large.string()};
  // Builds the same reply locally to show that its encoding is over 4194304 bytes (4 MiB), the
  // size this test relies on.
  for (const auto& [text, index] : pdf.value().pages)
    full.pages.push_back(TextPage{static_cast<std::uint32_t>(index), text});
  ASSERT_GT(full.encode().size(), 4194304u);

  auto reply = call(corpus().large.string());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, rpc::ClientError::Kind::Status) << reply.error().to_string();
  // The client refuses the oversized reply with status out-of-range rather than a connection
  // error.
  EXPECT_EQ(reply.error().status.code, rpc::code::kOutOfRange) << reply.error().to_string();

  // The service itself is unharmed.
  EXPECT_TRUE(call(corpus().zero.string()).ok());
}

// Calls from many clients at once run on different workers, each with its
// own MuPDF context; the answers must be those of one call at a time, and
// every progress line must come out whole.
TEST_F(Endpoint, ConcurrentCallsMatchSerialCalls) {
  // The epub adds a failing call to the mix, so errors must match too.
  const std::vector<std::string> paths = {corpus().three.string(), corpus().heavy.string(), corpus().zero.string(),
                                          corpus().epub.string()};
  testing::internal::CaptureStdout();
  std::vector<std::string> serial;
  for (const auto& p : paths) {
    auto r = call(p);
    // A reply is compared by its encoding and an error by its text, so both outcomes compare as
    // one string.
    serial.push_back(r.ok() ? r.value().encode() : r.error().to_string());
  }

  constexpr int kThreads = 16, kRounds = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (std::size_t k = 0; k < paths.size(); ++k) {
          // Each thread starts at a different file, so different files are read together; with 4
          // paths thread 5 begins at index 1.
          const std::size_t d = (k + t) % paths.size();
          auto reply = call(paths[d]);
          if ((reply.ok() ? reply.value().encode() : reply.error().to_string()) != serial[d])
            failures[t] += paths[d] + " differs; ";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = testing::internal::GetCapturedStdout();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  // The three-page file's name holds an escaped newline, so each line is one call.
  std::size_t lines = 0;
  // Every line must be whole and start with the fixed 36-character prefix; a line cut by another
  // call's output fails the prefix check.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\n', pos);
    // A last line without its newline fails here.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.compare(pos, 36, "Got a request to extract text from \""), 0) << out.substr(pos, end - pos);
    ++lines;
    pos = end + 1;
  }
  // 4 paths times (1 serial call plus 16 threads times 3 rounds) gives 196 lines.
  EXPECT_EQ(lines, paths.size() * (1 + kThreads * kRounds));
}

// Binding to port 0 and reading back the assigned port finds one that is free; closing the socket
// leaves nothing listening on it.
TEST(Client, NothingListeningIsAConnectionError) {
  // A port that was free a moment ago.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin6_port);
  close(fd);

  // With no server on the port the call must fail as a connection error, not as a status from a
  // server.
  auto reply = text_extract_service::run("[::1]:" + std::to_string(port), "/tmp/x.pdf");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, rpc::ClientError::Kind::Connection) << reply.error().to_string();
}

}  // namespace
