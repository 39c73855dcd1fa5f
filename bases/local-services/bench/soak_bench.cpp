// Soak: mixed concurrent calls from many clients to all six services on the
// service endpoint [::1]:50051, malformed calls among them, against the
// service host in a process of its own (the real download cache, the test hub
// serving the tiny reference models, a real PDF made by mutool). Not run by
// the tests. It binds the fixed port: run it in a network namespace of its
// own, through scripts/own-network.sh.
//
//   lh_soak_bench [--seconds N] [--clients N]     (60 s, 48 clients)
//   lh_soak_bench --only translation ...          one service's calls alone
//                                                 ("malformed": those alone)
//
// Checks, each failing the run with a non-zero exit: every well-formed call
// succeeds with the same answer as when the host was idle; every malformed
// call gets an answer; the host stays up; its resident memory grows less than
// 10% from the second quarter of the run to the last (means of the samples);
// its thread count stays bounded. A run much shorter than a minute is a
// smoke run: the memory may not have settled by its second quarter.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/endpoint_support.hpp"
#include "h2_client.hpp"
#include "raw_call.hpp"
#include "language_detection.pb.h"
#include "ner.pb.h"
#include "pdf_fixtures.hpp"
#include "summarization.pb.h"
#include "text_extract.pb.h"
#include "translation.pb.h"
#include "transliterate.pb.h"

namespace {

using namespace endpoint;

constexpr int kPort = 50051;
const char* const kAddress = "[::1]:50051";
// Long enough for any call on a loaded machine; a call that takes longer hangs.
constexpr auto kCallDeadline = std::chrono::seconds(120);

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Whether something already accepts connections on [::1]:50051.
bool port_is_served() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(kPort);
  inet_pton(AF_INET6, "::1", &addr.sin6_addr);
  bool served = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return served;
}

// A reply as bytes with its time fields cleared, so that two answers to the
// same request compare equal.
using Normalize = std::function<bool(const std::string& reply, std::string* out)>;

template <class Reply>
Normalize normalized() {
  return [](const std::string& bytes, std::string* out) {
    Reply r;
    if (!r.ParseFromString(bytes)) return false;
    if constexpr (requires { r.clear_duration(); }) r.clear_duration();
    *out = r.SerializeAsString();
    return true;
  };
}

struct WellFormed {
  std::string service;  // the service, for the per-service counts
  std::string name;     // what the call is
  std::string path;
  std::string request;  // encoded by libprotobuf
  Normalize normalize;
  std::string expected;  // the normalized answer when the host was idle
};

struct Malformed {
  std::string kind;  // garbage bytes, wrong path, truncated frame, bad argument, ...
  std::string name;
  std::string path;
  std::vector<std::string> messages;  // what a gRPC client sends (none: an empty body)
  std::string h2_body;                // or the raw HTTP/2 body, for frames no gRPC client sends
  bool raw_h2 = false;
  int garbage = 0;  // this many random bytes as the message
};

struct Answer {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string reply;
};

std::shared_ptr<grpc::Channel> make_channel() { return testing_rpc::test_channel(kPort); }

// One call with `messages` (none sends an empty body).
Answer call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
            const std::vector<std::string>& messages) {
  auto r = testing_rpc::raw_call(channel, path, messages, {}, GRPC_COMPRESS_NONE,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kCallDeadline));
  return {r.code, std::move(r.message), r.replies.empty() ? std::string() : std::move(r.replies.front())};
}

template <class Message>
std::string encoded(const Message& m) {
  return m.SerializeAsString();
}

// The well-formed calls: every method of the six services.
std::vector<WellFormed> well_formed(const fs::path& pdf) {
  std::vector<WellFormed> out;
  {
    transliterate::TranslitRequest r;
    r.add_texts("privet, kak dela?");
    r.add_texts("Kalimera kosme");
    out.push_back({"transliteration", "Transliterate", "/transliterate.Translit/Transliterate", encoded(r),
                   normalized<transliterate::TranslitReply>(), {}});
    transliterate::TranslitReverseRequest rr;
    rr.add_texts("Привет, мир");
    rr.set_from_language("Russian");
    out.push_back({"transliteration", "TransliterateReverse", "/transliterate.Translit/TransliterateReverse",
                   encoded(rr), normalized<transliterate::TranslitReply>(), {}});
    out.push_back({"transliteration", "ListLanguages", "/transliterate.Translit/ListLanguages",
                   encoded(google::protobuf::Empty()), normalized<transliterate::LanguagesReply>(), {}});
  }
  {
    language_detection::LanguageDetectRequest r;
    r.set_text("The quick brown fox jumps over the lazy dog near the river bank.");
    out.push_back({"language detection", "DetectLanguage", "/language_detection.LanguageDetection/DetectLanguage",
                   encoded(r), normalized<language_detection::LanguageDetectReply>(), {}});
    r.set_text("Guten Morgen, wie geht es dir heute? The weather is lovely and the sun is shining today.");
    out.push_back({"language detection", "DetectLanguages", "/language_detection.LanguageDetection/DetectLanguages",
                   encoded(r), normalized<language_detection::LanguageManyDetectReply>(), {}});
  }
  {
    text_extract::TextExtractRequest r;
    r.set_path(pdf.string());
    out.push_back({"text extraction", "ExtractText", "/text_extract.TextExtract/ExtractText", encoded(r),
                   normalized<text_extract::TextExtractReply>(), {}});
  }
  {
    translation::TranslationRequest r;
    r.set_text("The package manager could not find the requested file.");
    r.set_from("eng");
    r.set_to("fra");
    out.push_back({"translation", "translate eng-fra", "/translation.Translation/translate", encoded(r),
                   normalized<translation::TranslationReply>(), {}});
    r.set_text("Der Zug kommt heute später an. Bitte warten Sie am Bahnsteig.");
    r.set_from("deu");
    r.set_to("eng");
    out.push_back({"translation", "translate deu-eng", "/translation.Translation/translate", encoded(r),
                   normalized<translation::TranslationReply>(), {}});
    out.push_back({"translation", "ListLanguages", "/translation.Translation/ListLanguages",
                   encoded(google::protobuf::Empty()), normalized<translation::LanguagesReply>(), {}});
  }
  {
    const std::string text =
        "The council said on Tuesday that its new plan would reduce traffic in the old town by a third before "
        "2030, and that buses will run every ten minutes.";
    for (const char* model : {"BART", "T5", "LongT5", "Pegasus", "ProphetNet"}) {
      summarization::SummarizationRequest r;
      r.set_text(text);
      r.set_model(model);
      out.push_back({"summarization", std::string("summarize ") + model, "/summarization.Summarization/summarize",
                     encoded(r), normalized<summarization::SummarizationReply>(), {}});
    }
  }
  {
    ner::EntityRecognitionRequest r;
    r.set_text("Angela Merkel met Emmanuel Macron in Paris.");
    r.set_language("eng");
    out.push_back({"entity recognition", "recognize eng", "/ner.EntityRecognition/recognize", encoded(r),
                   normalized<ner::EntityRecognitionReply>(), {}});
    r.set_text("Anna Berg aus Stockholm arbeitet bei Siemens in Berlin.");
    r.set_language("deu");
    out.push_back({"entity recognition", "recognize deu", "/ner.EntityRecognition/recognize", encoded(r),
                   normalized<ner::EntityRecognitionReply>(), {}});
    out.push_back({"entity recognition", "ListLanguages", "/ner.EntityRecognition/ListLanguages",
                   encoded(google::protobuf::Empty()), normalized<ner::LanguagesReply>(), {}});
  }
  return out;
}

std::string frame(const std::string& message) { return testing_rpc::grpc_frame(message); }

std::vector<Malformed> malformed(const fs::path& dir) {
  std::vector<Malformed> out;
  const std::vector<std::string> paths = {
      "/transliterate.Translit/Transliterate",   "/language_detection.LanguageDetection/DetectLanguage",
      "/text_extract.TextExtract/ExtractText",   "/translation.Translation/translate",
      "/summarization.Summarization/summarize",  "/ner.EntityRecognition/recognize"};
  for (const auto& p : paths) {
    out.push_back({"garbage protobuf bytes", "random bytes to " + p, p, {}, {}, false, 48});
    // A field with wire type 7, which no message has.
    out.push_back({"garbage protobuf bytes", "bad wire type to " + p, p, {std::string("\x0F\x01\x02", 3)}, {}, false, 0});
    // A length-delimited field that runs past the end.
    out.push_back({"garbage protobuf bytes", "overlong field to " + p, p, {std::string("\x0A\x7F" "abc", 5)}, {}, false, 0});
    // Text that is not UTF-8.
    out.push_back({"garbage protobuf bytes", "invalid UTF-8 to " + p, p, {std::string("\x0A\x02\xC3\x28", 4)}, {}, false, 0});
    out.push_back({"empty body", "no message to " + p, p, {}, {}, false, 0});
    // A frame that announces more than it carries, and a frame header cut short.
    out.push_back({"truncated gRPC frame", "short message to " + p, p, {}, frame("\x0A\x05" "hello").substr(0, 6), true, 0});
    out.push_back({"truncated gRPC frame", "cut header to " + p, p, {}, std::string("\x00\x00\x00", 3), true, 0});
  }
  for (const char* p : {"/translation.Translation/Translate", "/grpc.health.v1.Health/Check",
                        "/ner.EntityRecognition/recognize/extra", "/transliterate.Translit/transliterate",
                        "/nope", "/summarization.Summarization/"}) {
    out.push_back({"wrong path", p, p, {std::string("\x0A\x01x", 3)}, {}, false, 0});
  }
  {
    translation::TranslationRequest r;
    r.set_text("Hello");
    r.set_from("xxx");
    r.set_to("fra");
    out.push_back({"bad argument", "translate from an unknown code", "/translation.Translation/translate", {encoded(r)}, {}, false, 0});
    r.set_from("eng");
    r.set_to("en");
    out.push_back({"bad argument", "translate to a two-letter code", "/translation.Translation/translate", {encoded(r)}, {}, false, 0});
  }
  {
    ner::EntityRecognitionRequest r;
    r.set_text("Angela Merkel");
    r.set_language("zzz");
    out.push_back({"bad argument", "entities in an unknown language", "/ner.EntityRecognition/recognize", {encoded(r)}, {}, false, 0});
  }
  {
    text_extract::TextExtractRequest r;
    r.set_path((dir / "no such file.pdf").string());
    out.push_back({"bad argument", "extract a missing file", "/text_extract.TextExtract/ExtractText", {encoded(r)}, {}, false, 0});
    r.set_path((dir / "notes.txt").string());
    out.push_back({"bad argument", "extract a file that is not a PDF", "/text_extract.TextExtract/ExtractText", {encoded(r)}, {}, false, 0});
    r.set_path(dir.string());
    out.push_back({"bad argument", "extract a folder", "/text_extract.TextExtract/ExtractText", {encoded(r)}, {}, false, 0});
  }
  {
    transliterate::TranslitReverseRequest r;
    r.add_texts("abc");
    r.set_from_language("Klingon");
    out.push_back({"bad argument", "reverse from an unknown pack", "/transliterate.Translit/TransliterateReverse", {encoded(r)}, {}, false, 0});
  }
  {
    // One byte over the 4 MiB limit.
    language_detection::LanguageDetectRequest r;
    r.set_text(std::string(4194304 - 4, 'a'));
    out.push_back({"oversized message", "detect 4 MiB + 1", "/language_detection.LanguageDetection/DetectLanguage", {encoded(r)}, {}, false, 0});
  }
  return out;
}

// What a client saw, by service (well-formed) or by kind and answer (malformed).
struct Tally {
  std::map<std::string, std::uint64_t> ok, failed;                    // by service
  std::map<std::string, std::uint64_t> wrong_answer;                  // by service: ok, but not the idle answer
  std::map<std::string, std::map<std::string, std::uint64_t>> answers;  // malformed: kind -> answer -> count
  std::map<std::string, std::uint64_t> unanswered;                    // malformed: kind
  std::vector<std::string> failures;                                  // the first few, with status and text
  std::map<std::string, std::vector<double>> latency;                 // well-formed, by service, seconds
  std::map<std::string, double> slowest;                              // malformed: kind -> seconds

  void merge(const Tally& o) {
    for (auto& [k, v] : o.ok) ok[k] += v;
    for (auto& [k, v] : o.failed) failed[k] += v;
    for (auto& [k, v] : o.wrong_answer) wrong_answer[k] += v;
    for (auto& [k, m] : o.answers)
      for (auto& [a, v] : m) answers[k][a] += v;
    for (auto& [k, v] : o.unanswered) unanswered[k] += v;
    for (auto& f : o.failures)
      if (failures.size() < 20) failures.push_back(f);
    for (auto& [k, v] : o.latency) latency[k].insert(latency[k].end(), v.begin(), v.end());
    for (auto& [k, v] : o.slowest) slowest[k] = std::max(slowest[k], v);
  }
};

std::string answer_text(grpc::StatusCode code, const std::string& message) {
  std::string m = message.size() > 70 ? message.substr(0, 67) + "..." : message;
  return "status " + std::to_string(static_cast<int>(code)) + (m.empty() ? "" : " \"" + m + "\"");
}

void run_well_formed(const std::shared_ptr<grpc::Channel>& channel, const WellFormed& w, Tally& t) {
  const auto t0 = Clock::now();
  Answer a = call(channel, w.path, {w.request});
  t.latency[w.service].push_back(seconds_since(t0));
  std::string got;
  if (a.code != grpc::StatusCode::OK) {
    ++t.failed[w.service];
    if (t.failures.size() < 20) t.failures.push_back(w.name + ": " + answer_text(a.code, a.message));
  } else if (!w.normalize(a.reply, &got) || got != w.expected) {
    ++t.wrong_answer[w.service];
    if (t.failures.size() < 20) t.failures.push_back(w.name + ": a different answer than when idle");
  } else {
    ++t.ok[w.service];
  }
}

void run_malformed(const std::shared_ptr<grpc::Channel>& channel, const Malformed& m, std::mt19937& rng, Tally& t) {
  const auto t0 = Clock::now();
  struct Timed {
    Tally& t;
    const std::string& kind;
    Clock::time_point t0;
    ~Timed() { t.slowest[kind] = std::max(t.slowest[kind], seconds_since(t0)); }
  } timed{t, m.kind, t0};
  if (m.raw_h2) {
    auto r = testing_rpc::H2Client::post(kPort, m.path, m.h2_body);
    std::string status = r.header("grpc-status");
    if (!status.empty()) {
      std::string msg = r.header("grpc-message");
      ++t.answers[m.kind]["status " + status + (msg.empty() ? "" : " \"" + msg + "\"")];
    } else if (r.reset_code != 0) {
      ++t.answers[m.kind]["stream reset, code " + std::to_string(r.reset_code)];
    } else {
      ++t.unanswered[m.kind];
      if (t.failures.size() < 20) t.failures.push_back(m.name + ": no answer");
    }
    return;
  }
  std::vector<std::string> messages = m.messages;
  if (m.garbage > 0) {
    std::string g(static_cast<std::size_t>(1 + rng() % m.garbage), '\0');
    for (auto& c : g) c = static_cast<char>(rng());
    messages = {g};
  }
  Answer a = call(channel, m.path, messages);
  // A call that the framework ends for want of an answer, not our server.
  if (a.code == grpc::StatusCode::UNAVAILABLE || a.code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    ++t.unanswered[m.kind];
    if (t.failures.size() < 20) t.failures.push_back(m.name + ": " + answer_text(a.code, a.message));
    return;
  }
  // Random bytes give many texts: keep the code only.
  ++t.answers[m.kind][m.garbage > 0 ? answer_text(a.code, "") + " (random bytes)" : answer_text(a.code, a.message)];
}

struct Sample {
  double at = 0;  // seconds since the start of the load
  std::uint64_t rss_kib = 0;
  std::uint64_t anon_kib = 0;  // the part not backed by files (the heap, stacks)
  int threads = 0;
};

// VmRSS (KiB) and Threads of a process; false once it is gone or a zombie.
bool sample_process(pid_t pid, Sample& s) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool alive = false;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("RssAnon:", 0) == 0) s.anon_kib = std::strtoull(line.c_str() + 8, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
  }
  return alive;
}

// How the host ended, when it has (left for waitpid to collect).
std::string host_end(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return "";
  if (info.si_code == CLD_EXITED) return "ended with status " + std::to_string(info.si_status);
  return std::string("killed by signal ") + strsignal(info.si_status);
}

double mean_rss(const std::vector<Sample>& samples, double from, double to, bool anon = false) {
  double sum = 0;
  int n = 0;
  for (const auto& s : samples)
    if (s.at >= from && s.at < to) sum += static_cast<double>(anon ? s.anon_kib : s.rss_kib), ++n;
  return n ? sum / n : 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

int soak(double duration, int clients, const std::string& only) {
  if (port_is_served()) {
    std::fprintf(stderr,
                 "something already serves %s: run the soak in a network namespace of its own, "
                 "through scripts/own-network.sh\n",
                 kAddress);
    return 2;
  }
  FixtureHub hub;
  TempDir cache, files;
  const fs::path pdf = pdf_fixtures::create_pdf(
      files.path(), "soak.pdf",
      {pdf_fixtures::text_page({{"Soak test document", "page one of two"}, {"Lexiconhaven extracts this text."}}),
       pdf_fixtures::text_page({{"The second page", "with two lines."}})});
  std::ofstream(files.path() / "notes.txt") << "plain text, not a PDF\n";

  HostProcess host(host_env(cache.path(), hub->url()), {kAddress});
  if (host.pid() <= 0 || host.address() != kAddress) {
    std::fprintf(stderr, "the host did not start on %s: %s\n", kAddress, host.errors().c_str());
    return 1;
  }
  const pid_t pid = host.pid();
  Sample idle;
  sample_process(pid, idle);

  // The answers when the host is idle (the first calls also fill the cache).
  auto calls = well_formed(pdf);
  auto bad = malformed(files.path());
  // One service alone, or the malformed calls alone, to find what grows.
  if (!only.empty()) {
    std::erase_if(calls, [&](const WellFormed& w) { return w.service != only; });
    if (only != "malformed") bad.clear();
    if (calls.empty() && bad.empty()) {
      std::fprintf(stderr, "no calls of \"%s\"\n", only.c_str());
      return 2;
    }
  }
  {
    auto channel = make_channel();
    for (auto& w : calls) {
      Answer a = call(channel, w.path, {w.request});
      if (a.code != grpc::StatusCode::OK || !w.normalize(a.reply, &w.expected)) {
        std::fprintf(stderr, "%s failed on the idle host: %s\n", w.name.c_str(), answer_text(a.code, a.message).c_str());
        return 1;
      }
    }
  }
  Sample ready;
  sample_process(pid, ready);
  std::printf("host pid %d on %s: idle %llu KiB / %d threads; after one call of each kind %llu KiB / %d threads\n",
              pid, kAddress, static_cast<unsigned long long>(idle.rss_kib), idle.threads,
              static_cast<unsigned long long>(ready.rss_kib), ready.threads);
  std::printf("%d clients for %.0f s: %zu well-formed calls (every method of the six services) and %zu malformed ones\n",
              clients, duration, calls.size(), bad.size());

  std::atomic<bool> stop{false}, host_gone{false};
  std::vector<Sample> samples;
  const auto t0 = Clock::now();
  std::thread sampler([&] {
    while (!stop) {
      Sample s;
      s.at = seconds_since(t0);
      if (!sample_process(pid, s)) {
        host_gone = true;
        stop = true;
        break;
      }
      samples.push_back(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The hub keeps a record of every request; the soak needs none.
      hub->clear_requests();
    }
  });

  // Well-formed calls by service first, so each service gets its share
  // whatever its number of methods.
  std::map<std::string, std::vector<const WellFormed*>> by_service;
  for (const auto& w : calls) by_service[w.service].push_back(&w);
  std::vector<std::vector<const WellFormed*>> services;
  for (auto& [k, v] : by_service) services.push_back(v);

  std::vector<Tally> tallies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(1000 + c));
      Tally& t = tallies[static_cast<std::size_t>(c)];
      // A quarter of the clients open a connection per call, as the
      // program's commands do; the others keep theirs.
      const bool fresh = c % 4 == 0;
      auto channel = make_channel();
      while (!stop && seconds_since(t0) < duration) {
        if (fresh) channel = make_channel();
        // One call in five is malformed.
        if (!bad.empty() && (services.empty() || rng() % 5 == 0)) {
          run_malformed(channel, bad[rng() % bad.size()], rng, t);
        } else {
          const auto& service = services[rng() % services.size()];
          run_well_formed(channel, *service[rng() % service.size()], t);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed = seconds_since(t0);
  stop = true;
  sampler.join();

  Tally all;
  for (const auto& t : tallies) all.merge(t);

  // After the load: the host still answers, with the idle answers.
  Tally after;
  if (!host_gone) {
    auto channel = make_channel();
    for (const auto& w : calls) run_well_formed(channel, w, after);
  }
  Sample last;
  const bool alive = !host_gone && sample_process(pid, last);

  // Figures.
  bool pass = true;
  std::printf("\nload for %.0f s, the last call back after %.1f s\n", duration, elapsed);
  std::printf("well-formed calls, by service     ok  failed  other answer   median s   p99 s\n");
  std::uint64_t total_ok = 0, total_bad = 0;
  for (const auto& [service, _] : by_service) {
    auto lat = all.latency[service];
    std::printf("  %-26s %8llu %7llu %14llu %10.3f %7.3f\n", service.c_str(),
                static_cast<unsigned long long>(all.ok[service]), static_cast<unsigned long long>(all.failed[service]),
                static_cast<unsigned long long>(all.wrong_answer[service]), percentile(lat, 0.5), percentile(lat, 0.99));
    total_ok += all.ok[service];
    total_bad += all.failed[service] + all.wrong_answer[service];
    if (all.ok[service] == 0) pass = false;
  }
  std::printf("  %-26s %8llu %7llu\n", "all", static_cast<unsigned long long>(total_ok),
              static_cast<unsigned long long>(total_bad));
  std::printf("\nmalformed calls, by how they were answered\n");
  std::uint64_t total_malformed = 0, total_unanswered = 0;
  for (const auto& [kind, answers] : all.answers) {
    std::uint64_t n = 0;
    for (auto& [a, v] : answers) n += v;
    std::printf("  %s: %llu (slowest answer %.3f s)\n", kind.c_str(),
                static_cast<unsigned long long>(n + all.unanswered[kind]), all.slowest[kind]);
    for (auto& [a, v] : answers) std::printf("    %7llu  %s\n", static_cast<unsigned long long>(v), a.c_str());
    if (all.unanswered[kind])
      std::printf("    %7llu  NO ANSWER\n", static_cast<unsigned long long>(all.unanswered[kind]));
    total_malformed += n + all.unanswered[kind];
    total_unanswered += all.unanswered[kind];
  }
  std::printf("  all: %llu\n", static_cast<unsigned long long>(total_malformed));
  if (!all.failures.empty()) {
    std::printf("\nfirst failures:\n");
    for (const auto& f : all.failures) std::printf("  %s\n", f.c_str());
  }

  // Quarters of the load itself, without the last calls' tail.
  const double q = std::min(duration, elapsed) / 4;
  double quarter[4];
  for (int i = 0; i < 4; ++i) quarter[i] = mean_rss(samples, q * i, q * (i + 1));
  int tmin = 0, tmax = 0, first_half_max = 0, last_quarter_max = 0;
  for (const auto& s : samples) {
    tmin = tmin == 0 ? s.threads : std::min(tmin, s.threads);
    tmax = std::max(tmax, s.threads);
    if (s.at >= 4 * q) continue;
    if (s.at < 2 * q) first_half_max = std::max(first_half_max, s.threads);
    if (s.at >= 3 * q) last_quarter_max = std::max(last_quarter_max, s.threads);
  }
  const double growth = quarter[1] > 0 ? (quarter[3] - quarter[1]) / quarter[1] : 0;
  std::printf("\nhost resident memory, mean of each quarter (%zu samples): %.1f %.1f %.1f %.1f MiB\n", samples.size(),
              quarter[0] / 1024, quarter[1] / 1024, quarter[2] / 1024, quarter[3] / 1024);
  std::printf("  of which anonymous:                                 ");
  for (int i = 0; i < 4; ++i) std::printf(" %.1f", mean_rss(samples, q * i, q * (i + 1), true) / 1024);
  std::printf(" MiB\n  by tenth of the load (MiB):");
  for (int i = 0; i < 10; ++i) std::printf(" %.0f", mean_rss(samples, q * 0.4 * i, q * 0.4 * (i + 1)) / 1024);
  std::printf("\nhost threads: min %d, max %d (first half max %d, last quarter max %d); %d after the load\n", tmin,
              tmax, first_half_max, last_quarter_max, alive ? last.threads : 0);

  std::printf("\nchecks\n");
  auto check = [&](bool ok, const std::string& what) {
    std::printf("  %s  %s\n", ok ? "pass" : "FAIL", what.c_str());
    pass = pass && ok;
  };
  check(total_bad == 0, "every well-formed call succeeded with its idle answer (" + std::to_string(total_bad) +
                            " did not)");
  check(total_unanswered == 0, "every malformed call was answered (" + std::to_string(total_unanswered) + " not)");
  std::uint64_t after_bad = 0;
  for (auto& [k, v] : after.failed) after_bad += v;
  for (auto& [k, v] : after.wrong_answer) after_bad += v;
  std::string end = host_end(pid);
  check(alive && after_bad == 0,
        alive ? "the host stayed up and answers every call after the load"
              : "the host stayed up (it " + (end.empty() ? std::string("is gone") : "was " + end) + ")");
  char buf[160];
  std::snprintf(buf, sizeof buf, "resident memory steady: %+.1f%% from the second quarter to the last (under 10%%)",
                growth * 100);
  check(quarter[1] > 0 && growth < 0.10, buf);
  // The pool grows while every worker is busy and gives back what it does
  // not need. Each call in flight holds at most a worker and one of the
  // framework's threads; and with the load steady, the last quarter needs no
  // more threads than the first half did (a tenth more at a busy moment).
  const int bound = ready.threads + 2 * clients;
  std::snprintf(buf, sizeof buf, "threads bounded: max %d <= %d (after warm-up + 2 per client)", tmax, bound);
  check(tmax <= bound, buf);
  std::snprintf(buf, sizeof buf, "threads not growing: last quarter max %d <= first half max %d + 10%%",
                last_quarter_max, first_half_max);
  check(last_quarter_max * 10 <= first_half_max * 11, buf);
  const std::string diagnostics = host.errors();
  const auto port_line = diagnostics.find('\n');
  const std::string rest = port_line == std::string::npos ? "" : diagnostics.substr(port_line + 1);
  if (!rest.empty()) std::printf("\nthe host's standard error:\n%s\n", rest.substr(0, 4000).c_str());
  std::printf("\n%s\n", pass ? "soak passed" : "soak FAILED");
  return pass ? 0 : 1;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: lh_soak_bench [--seconds N] [--clients N] [--only SERVICE|malformed] [-h|--help]\n"
               "Mixed concurrent calls, malformed ones among them, to all six services on the fixed endpoint\n"
               "[::1]:50051, against the service host in a process of its own; fails on a wrong answer, a lost\n"
               "host, growing memory or unbounded threads. Run it through scripts/own-network.sh.\n"
               "  --seconds N  how long the calls go on (default 60)\n"
               "  --clients N  clients calling at once (default 48)\n"
               "  --only S     one service's calls alone (transliteration, language detection, text extraction,\n"
               "               translation, summarization, entity recognition), or \"malformed\": those alone\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double duration = 60;
  int clients = 48;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--seconds" && i + 1 < argc) duration = std::atof(argv[++i]);
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      usage(stderr);
      return 2;
    }
  }
  if (duration <= 0 || clients <= 0) {
    usage(stderr);
    return 2;
  }
  return soak(duration, clients, only);
}
