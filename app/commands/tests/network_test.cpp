// The bridge with the real client functions against a real gRPC host on a
// free loopback port.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/command_bridge.hpp"
#include "rpc/client.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/transliterate.hpp"
#include "rpc/server.hpp"
#include "text_extract_service/client.hpp"
#include "text_extract_service/service.hpp"
#include "transliterate/client.hpp"
#include "transliterate/service.hpp"

namespace {

using namespace std::chrono_literals;
using lexiconhaven::CommandBridge;
using lexiconhaven::Invocation;
using lexiconhaven::Services;
using nlohmann::json;

// resolved tells which callback ran, resolve or reject; value is the JSON that callback was given.
struct Answer {
  bool resolved = false;
  json value;
};

// Sends one call through the bridge; get() waits for its one answer.
class Call {
 public:
  // The call goes out in the constructor. Both callbacks capture the shared promise, so it stays
  // alive for an answer that arrives after the constructor has returned.
  Call(const CommandBridge& bridge, std::string name, json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    future_ = promise->get_future();
    bridge(Invocation{std::move(name), std::move(args), [promise](json v) { promise->set_value({true, std::move(v)}); },
                      [promise](json v) { promise->set_value({false, std::move(v)}); }});
  }
  // Call this at most once, because std::future::get leaves the future invalid. A call with no
  // answer within 90 seconds throws.
  Answer get() {
    if (future_.wait_for(90s) != std::future_status::ready) throw std::runtime_error("call not answered");
    return future_.get();
  }

 private:
  std::future<Answer> future_;
};

// Sends and waits in one step, so calls made with run never overlap; the concurrency test uses
// Call directly.
Answer run(const CommandBridge& bridge, std::string name, json args) {
  return Call(bridge, std::move(name), std::move(args)).get();
}

// A small transliterator with two packs: Latin to upper case ("Upper") and
// to a doubled form ("Double"); reverse knows only "Upper".
class FakeTranslit final : public pb::transliterate::Translit {
 public:
  // Each Transliterate call whose first text is "wait" holds until `waiting`
  // calls have arrived, so tests can prove calls overlap.
  explicit FakeTranslit(int waiting = 0) : rendezvous_(waiting) {}

  // Each text gives a row with the text as original and two entries: "Upper" (code "up") in ASCII
  // upper case, and "Double" (code "dbl") with the text written twice. For example, "ab" gives
  // "AB" and "abab".
  rpc::Reply<pb::transliterate::TranslitReply> transliterate(
      rpc::Request<pb::transliterate::TranslitRequest> request) const override {
    const auto& texts = request.message.texts;
    if (!texts.empty() && texts.front() == "wait") {
      // With waiting set to 2, the latch opens only when the second "wait" call arrives. Polling
      // try_wait, rather than blocking in wait, lets the deadline end the loop.
      rendezvous_.count_down();
      // Bounded so that a bridge that serialises calls fails the test instead of hanging it.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!rendezvous_.try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // The check runs again after the loop, so a latch that opened right at the deadline still
      // counts as overlap.
      if (!rendezvous_.try_wait()) return runtime::err(rpc::Status::internal("calls did not overlap"));
    }
    pb::transliterate::TranslitReply reply;
    for (const auto& t : texts) {
      std::string upper = t, twice = t + t;
      // The cast to unsigned char keeps toupper defined for bytes above 127.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      reply.data.push_back({{{"Upper", "up", upper}, {"Double", "dbl", twice}}, t});
    }
    return rpc::Response<pb::transliterate::TranslitReply>{std::move(reply), {}};
  }

  // Every row keeps its original text. Only from_language "Upper" adds a lower-cased entry; any
  // other language leaves the row with no transliterations.
  rpc::Reply<pb::transliterate::TranslitReply> transliterate_reverse(
      rpc::Request<pb::transliterate::TranslitReverseRequest> request) const override {
    pb::transliterate::TranslitReply reply;
    for (const auto& t : request.message.texts) {
      pb::transliterate::TranslitRow row{{}, t};
      if (request.message.from_language == "Upper") {
        std::string lower = t;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        row.transliterations.push_back({"Upper", "up", lower});
      }
      reply.data.push_back(std::move(row));
    }
    return rpc::Response<pb::transliterate::TranslitReply>{std::move(reply), {}};
  }

  rpc::Reply<pb::transliterate::LanguagesReply> list_languages(
      rpc::Request<pb::google::protobuf::Empty>) const override {
    return rpc::Response<pb::transliterate::LanguagesReply>{{{{"Upper", "up"}, {"Double", "dbl"}}}, {}};
  }

 private:
  // mutable because the overridden methods are const, yet count_down changes the latch.
  mutable std::latch rendezvous_;
};

// Runs a server for one transliterator. The default "[::1]:0" asks for any free loopback port, and
// start returns the port it actually bound. The destructor shuts the server down when the Host
// leaves scope.
struct Host {
  rpc::ServerHost host;
  int port = 0;

  explicit Host(std::shared_ptr<const pb::transliterate::Translit> impl, const std::string& address = "[::1]:0") {
    host.add(std::make_shared<pb::transliterate::TranslitServer>(std::move(impl)));
    auto bound = host.start(address);
    // A failed bind throws, so no Host is ever left with port 0.
    if (!bound.ok()) throw std::runtime_error("bind failed: " + bound.error());
    port = bound.value();
  }
  ~Host() { host.shutdown(); }
  // Rebuilds the address from the bound port, not from the ":0" that was requested.
  std::string address() const { return "[::1]:" + std::to_string(port); }
};

// The bridge uses the real network clients, pointed at address.
CommandBridge bridge_for(const std::string& address) {
  return CommandBridge(Services{address, lexiconhaven::network_clients()});
}

TEST(CommandsOverTheNetwork, TransliterationCommandsAnswerWhatThePageReceives) {
  Host host(std::make_shared<FakeTranslit>());
  const auto bridge = bridge_for(host.address());

  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Expected answers are exact JSON dumps, so order matters. nlohmann::json's default object sorts
  // keys, which puts code, language and text in that order. Each row starts with the "original"
  // entry, followed by the service's entries in their reply order. An empty texts array gives
  // "[]", while an empty string still gives a full row.
  const std::vector<Case> cases = {
      {"transliterate_service", {{"texts", {"ab", "c"}}},
       R"([[{"code":"original","language":"Original","text":"ab"},{"code":"up","language":"Upper","text":"AB"},)"
       R"({"code":"dbl","language":"Double","text":"abab"}],)"
       R"([{"code":"original","language":"Original","text":"c"},{"code":"up","language":"Upper","text":"C"},)"
       R"({"code":"dbl","language":"Double","text":"cc"}]])"},
      {"transliterate_service", {{"texts", json::array()}}, "[]"},
      {"transliterate_service", {{"texts", {""}}},
       R"([[{"code":"original","language":"Original","text":""},{"code":"up","language":"Upper","text":""},)"
       R"({"code":"dbl","language":"Double","text":""}]])"},
      {"transliterate_reverse_service", {{"texts", {"AB"}}, {"fromLanguage", "Upper"}},
       R"([[{"code":"original","language":"Original","text":"AB"},{"code":"up","language":"Upper","text":"ab"}]])"},
      // A pack the service does not know: each row holds the original alone.
      {"transliterate_reverse_service", {{"texts", {"x", "y"}}, {"fromLanguage", "Klingon"}},
       R"([[{"code":"original","language":"Original","text":"x"}],[{"code":"original","language":"Original","text":"y"}]])"},
      {"list_transliterate_languages", {{"ignored", true}},
       R"([{"code":"up","language":"Upper"},{"code":"dbl","language":"Double"}])"},
  };
  // SCOPED_TRACE labels each failure with its command and arguments; ASSERT_TRUE ends the loop at
  // the first rejected case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer a = run(bridge, c.command, c.args);
    ASSERT_TRUE(a.resolved) << a.value.dump();
    EXPECT_EQ(a.value.dump(), c.expected);
  }
}

TEST(CommandsOverTheNetwork, CommandsOfServicesTheHostDoesNotServeGetItsUnknownRouteAnswer) {
  Host host(std::make_shared<FakeTranslit>());
  const auto bridge = bridge_for(host.address());
  // The host serves only transliteration, so the translation call reaches no method. It is
  // rejected with the text of an Unimplemented status that has an empty message, built with
  // ClientError::to_string so the two texts match.
  Answer a = run(bridge, "translation_service", {{"text", "Hallo"}, {"from", "deu"}, {"to", "eng"}});
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value, json(rpc::ClientError{rpc::ClientError::Kind::Status, {rpc::code::kUnimplemented, "", {}}, ""}
                              .to_string()));
}

// The real transliteration service: the page gets the service's rows, each
// headed by its "Original" entry, and nothing else added or changed.
TEST(CommandsOverTheNetwork, RealTransliterationServiceRowsReachThePageHeadedByTheOriginal) {
  Host host(transliterate::TransliterationService::default_service());
  const auto bridge = bridge_for(host.address());

  // Rebuilds, from a direct client reply, what the page should get: each row starts with the
  // original entry, followed by the service's transliterations unchanged.
  auto page_rows = [](const pb::transliterate::TranslitReply& reply) {
    json rows = json::array();
    for (const auto& row : reply.data) {
      json entries = json::array({{{"code", "original"}, {"language", "Original"}, {"text", row.original}}});
      for (const auto& t : row.transliterations) {
        entries.push_back({{"code", t.code}, {"language", t.language}, {"text", t.text}});
      }
      rows.push_back(std::move(entries));
    }
    return rows;
  };

  // The empty middle text checks that empty input still yields its own row.
  const std::vector<std::string> texts = {"privet mir", "", "Zdravo"};
  // The direct call goes to the same host as the bridge, so the two answers can be compared whole.
  auto direct = transliterate::transliterate(host.address(), texts);
  ASSERT_TRUE(direct.ok()) << direct.error().to_string();
  ASSERT_EQ(direct->data.size(), texts.size());
  Answer a = run(bridge, "transliterate_service", {{"texts", texts}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value.dump(), page_rows(*direct).dump());
  // 9 is one original entry plus the eight entries the default service gives for "privet mir"; the
  // language list below is checked to have eight entries too.
  EXPECT_EQ(a.value[0].size(), 9u) << "the original and the eight packs";

  auto reverse = transliterate::transliterate_reverse(host.address(), {"привет"}, "russian");
  ASSERT_TRUE(reverse.ok()) << reverse.error().to_string();
  a = run(bridge, "transliterate_reverse_service", {{"texts", {"привет"}}, {"fromLanguage", "russian"}});
  ASSERT_TRUE(a.resolved) << a.value.dump();
  EXPECT_EQ(a.value.dump(), page_rows(*reverse).dump());

  a = run(bridge, "list_transliterate_languages", json::object());
  ASSERT_TRUE(a.resolved) << a.value.dump();
  ASSERT_EQ(a.value.size(), 8u);
  // Each language object has exactly two keys, and both are strings.
  for (const auto& language : a.value) {
    EXPECT_EQ(language.size(), 2u);
    EXPECT_TRUE(language["code"].is_string());
    EXPECT_TRUE(language["language"].is_string());
  }
}

// Answers with a page of `size` bytes, or with an error status for a path
// that does not end in ".pdf".
class FakeTextExtract final : public pb::text_extract::TextExtract {
 public:
  // A path "N.pdf" gives one page numbered 0 holding N 'x' characters, so "3.pdf" gives "xxx". The
  // path is echoed back in the reply.
  rpc::Reply<pb::text_extract::TextExtractReply> extract_text(
      rpc::Request<pb::text_extract::TextExtractRequest> request) const override {
    const std::string& path = request.message.path;
    if (!path.ends_with(".pdf")) return runtime::err(rpc::Status::internal("Not a PDF file: " + path));
    const std::size_t size = std::stoul(path.substr(0, path.size() - 4));
    // The braces build a page list with the single page {0, text}, followed by the path.
    return rpc::Response<pb::text_extract::TextExtractReply>{{{{0, std::string(size, 'x')}}, path}, {}};
  }
};

TEST(CommandsOverTheNetwork, TextExtractionFailuresRejectWithTheirStatusText) {
  rpc::ServerHost host;
  host.add(std::make_shared<pb::text_extract::TextExtractServer>(std::make_shared<FakeTextExtract>()));
  auto bound = host.start("[::1]:0");
  ASSERT_TRUE(bound.ok()) << bound.error();
  // bound.value() is the free port that start chose.
  const auto bridge = bridge_for("[::1]:" + std::to_string(bound.value()));

  Answer a = run(bridge, "text_extract_service", {{"path", "notes.txt"}});
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value, json(rpc::ClientError{rpc::ClientError::Kind::Status,
                                           rpc::Status::internal("Not a PDF file: notes.txt"), ""}
                              .to_string()));

  // A reply above the 4 MiB limit fails on the client although the service succeeded.
  a = run(bridge, "text_extract_service", {{"path", std::to_string(4u << 20) + ".pdf"}});
  ASSERT_FALSE(a.resolved);
  ASSERT_TRUE(a.value.is_string());
  // The page text is 4u << 20 = 4194304 bytes, so the encoded reply with its path and framing is
  // over 4 MiB and the client rejects it with OutOfRange, code 11.
  EXPECT_TRUE(a.value.get<std::string>().starts_with("status: OutOfRange (11)")) << a.value;

  a = run(bridge, "text_extract_service", {{"path", "3.pdf"}});
  ASSERT_TRUE(a.resolved) << a.value;
  // Keys come out sorted, so "pages" comes before "path".
  EXPECT_EQ(a.value.dump(), R"({"pages":[{"number":0,"text":"xxx"}],"path":"3.pdf"})");
  host.shutdown();
}

// The real text-extraction service on a PDF made by mutool, and on a file
// that is not a PDF.
TEST(CommandsOverTheNetwork, RealTextExtractionServiceAnswersTheDocumentOrItsError) {
  // The process id in the directory name keeps concurrent test runs from sharing files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("lh-commands-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [](const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << body;
  };
  // Each page description for mutool create gives a media box, a font and one text-showing
  // operation.
  write(dir / "p1.txt", "%%MediaBox 0 0 300 300\n%%Font F1 Helvetica\nBT /F1 12 Tf 20 200 Td (Hello page) Tj ET\n");
  write(dir / "p2.txt", "%%MediaBox 0 0 300 300\n%%Font F1 Helvetica\nBT /F1 12 Tf 20 200 Td (Second) Tj ET\n");
  write(dir / "notes.txt", "plain text\n");
  // The space in the file name checks that paths with spaces get through. The single quotes in the
  // shell command keep each path a single argument.
  const std::string pdf = (dir / "two pages.pdf").string();
  const std::string make = "mutool create -o '" + pdf + "' '" + (dir / "p1.txt").string() + "' '" +
                           (dir / "p2.txt").string() + "' 2>/dev/null";
  // A nonzero result means mutool is missing or failed; its stderr is discarded, and the test is
  // skipped rather than failed.
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mutool is not available";

  rpc::ServerHost host;
  host.add(std::make_shared<pb::text_extract::TextExtractServer>(
      std::make_shared<text_extract_service::TextExtractService>()));
  auto bound = host.start("[::1]:0");
  ASSERT_TRUE(bound.ok()) << bound.error();
  const std::string address = "[::1]:" + std::to_string(bound.value());
  const auto bridge = bridge_for(address);

  Answer a = run(bridge, "text_extract_service", {{"path", pdf}});
  ASSERT_TRUE(a.resolved) << a.value;
  EXPECT_EQ(a.value["path"], pdf);
  ASSERT_EQ(a.value["pages"].size(), 2u);
  // Page numbers start at 0.
  EXPECT_EQ(a.value["pages"][0]["number"], 0u);
  EXPECT_EQ(a.value["pages"][1]["number"], 1u);
  EXPECT_NE(a.value["pages"][0]["text"].get<std::string>().find("Hello page"), std::string::npos);
  EXPECT_NE(a.value["pages"][1]["text"].get<std::string>().find("Second"), std::string::npos);

  const std::string notes = (dir / "notes.txt").string();
  // The error text from the direct client is what the bridge must pass on unchanged.
  auto direct = text_extract_service::run(address, notes);
  ASSERT_FALSE(direct.ok());
  a = run(bridge, "text_extract_service", {{"path", notes}});
  ASSERT_FALSE(a.resolved);
  EXPECT_EQ(a.value, json(direct.error().to_string()));
  // A non-PDF file reaches the service and fails there with Internal, code 13, not at the client.
  EXPECT_TRUE(a.value.get<std::string>().starts_with("status: Internal (13)")) << a.value;

  host.shutdown();
  // Only reached if every ASSERT above passed, since a failed ASSERT returns from the test first.
  std::filesystem::remove_all(dir);
}

struct CommandCall {
  std::string command;
  json args;
};

// One call per bridge command, each with the arguments that command reads. As a function-local
// static, the list is built once.
const std::vector<CommandCall>& every_command() {
  static const std::vector<CommandCall> calls = {
      {"transliterate_service", {{"texts", {"a"}}}},
      {"transliterate_reverse_service", {{"texts", {"a"}}, {"fromLanguage", "Upper"}}},
      {"list_transliterate_languages", json::object()},
      {"text_extract_service", {{"path", "/tmp/none.pdf"}}},
      {"entity_recognition_service", {{"text", "Ada"}, {"language", "eng"}}},
      {"list_entity_recognition_languages", json::object()},
      {"translation_service", {{"text", "Hallo"}, {"from", "deu"}, {"to", "eng"}}},
      {"list_translation_languages", json::object()},
      {"summarization_service", {{"text", "t"}, {"model", "bart"}}},
      {"detect_language_service", {{"text", "bonjour"}}},
      {"detect_languages_service", {{"text", "bonjour"}}},
  };
  return calls;
}

TEST(CommandsOverTheNetwork, WithNothingListeningEveryCommandIsRejectedWithTheConnectionError) {
  // A port that was just free: bind it, then let it go.
  std::string address;
  { address = Host(std::make_shared<FakeTranslit>()).address(); }
  // The probe confirms nothing listens on the address, and it captures the exact connection error
  // text every command must be rejected with.
  auto probe = rpc::Channel::connect(rpc::endpoint_for(address));
  ASSERT_FALSE(probe.ok()) << "something listens on " << address;
  const std::string connection_error = probe.error().to_string();
  ASSERT_FALSE(connection_error.empty());

  const auto bridge = bridge_for(address);
  // Only the counts are compared, so this checks that the list has as many entries as the bridge
  // has commands, not that the names match.
  ASSERT_EQ(every_command().size(), CommandBridge::command_names().size());
  for (const auto& c : every_command()) {
    SCOPED_TRACE(c.command);
    Answer a = run(bridge, c.command, c.args);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, json(connection_error));
  }

  // Nothing was kept from the failed calls: once a host listens, the same
  // command succeeds.
  Host host(std::make_shared<FakeTranslit>(), address);
  // The new Host binds the same address and throws if the port was taken in the meantime.
  Answer a = run(bridge, "list_transliterate_languages", json::object());
  EXPECT_TRUE(a.resolved) << a.value.dump();
}

TEST(CommandsOverTheNetwork, TwoConcurrentCommandsEachGetTheirOwnAnswer) {
  // The service answers neither call until both have reached it.
  Host host(std::make_shared<FakeTranslit>(2));
  const auto bridge = bridge_for(host.address());
  // Each Call sends its request on construction without waiting, so both are in flight before
  // either get. If the bridge sent the second call only after the first had been answered, the
  // first would wait out its 60 seconds and fail.
  Call first(bridge, "transliterate_service", {{"texts", {"wait", "one"}}});
  Call second(bridge, "transliterate_service", {{"texts", {"wait", "two"}}});
  Answer a = first.get();
  Answer b = second.get();
  ASSERT_TRUE(a.resolved) << a.value.dump();
  ASSERT_TRUE(b.resolved) << b.value.dump();
  // value[1] is the row for the second text: entry [0] is its original and entry [1] is its Upper
  // form, so each answer carries its own text.
  EXPECT_EQ(a.value[1][0]["text"], "one");
  EXPECT_EQ(a.value[1][1]["text"], "ONE");
  EXPECT_EQ(b.value[1][0]["text"], "two");
  EXPECT_EQ(b.value[1][1]["text"], "TWO");
}

}  // namespace
