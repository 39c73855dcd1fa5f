// The bridge against stand-in clients: dispatch, argument reading, answers
// and concurrency, without a network.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/command_bridge.hpp"

namespace {

using namespace std::chrono_literals;
using lexiconhaven::CommandBridge;
using lexiconhaven::Invocation;
using lexiconhaven::ServiceClients;
using lexiconhaven::Services;
using nlohmann::json;

// The first answer a call received: whether it was resolved, its value, and the thread that
// delivered it. Tests use the thread to tell a synchronous rejection from an answer sent by a
// task.
struct Answer {
  bool resolved = false;
  json value;
  std::thread::id thread;
};

// One page call: its two reply handles feed one promise, and a second answer
// is counted so that tests can tell "exactly once".
class Call {
 public:
  // The future is shared, so answered_within and get can both read it repeatedly without consuming
  // it.
  Call() : state_(std::make_shared<State>()), future_(state_->promise.get_future().share()) {}

  Invocation invocation(std::string name, json args) const {
    // The state is captured by shared pointer, so the handles stay valid after the Call itself is
    // gone. Only the first answer sets the promise; later ones only raise the count, since setting
    // a promise twice would throw.
    auto settle = [s = state_](bool resolved, json value) {
      std::lock_guard lock(s->mu);
      if (++s->answers == 1) s->promise.set_value(Answer{resolved, std::move(value), std::this_thread::get_id()});
    };
    return Invocation{std::move(name), std::move(args), [settle](json v) { settle(true, std::move(v)); },
                      [settle](json v) { settle(false, std::move(v)); }};
  }

  // With 0ms this checks whether the answer has already arrived, without waiting at all.
  bool answered_within(std::chrono::milliseconds d) const { return future_.wait_for(d) == std::future_status::ready; }

  Answer get() {
    // The 90-second bound turns a lost answer into an exception rather than a test run that never
    // ends.
    if (!answered_within(90s)) throw std::runtime_error("call not answered");
    return future_.get();
  }

  // Read under the same mutex that settle locks, so a second answer arriving concurrently is
  // counted consistently.
  int answers() const {
    std::lock_guard lock(state_->mu);
    return state_->answers;
  }

 private:
  struct State {
    std::mutex mu;
    std::promise<Answer> promise;
    int answers = 0;
  };
  std::shared_ptr<State> state_;
  std::shared_future<Answer> future_;
};

// Stand-in clients that log each call as text and answer with fixed replies.
struct Fake {
  // The mutex and log are shared pointers, so the copies captured by each client lambda write to
  // the one log the test reads.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();

  void record(std::string entry) const {
    std::lock_guard lock(*mu);
    log->push_back(std::move(entry));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(*mu);
    // Returns a copy taken under the lock, so callers can compare it while tasks may still be
    // writing.
    return *log;
  }

  // Joins with commas and no spaces. {"a", "", "b"} gives [a,,b], which keeps empty texts visible
  // in the log.
  static std::string list(const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s + "]";
  }

  // Echoes each text into two packs, the way the service does.
  static pb::transliterate::TranslitReply rows(const std::vector<std::string>& texts) {
    pb::transliterate::TranslitReply reply;
    // For text "a" the row has original "a" and the transliterations ru:a then el:a, in that
    // order.
    for (const auto& t : texts) reply.data.push_back({{{"Russian", "ru", "ru:" + t}, {"Greek", "el", "el:" + t}}, t});
    return reply;
  }

  ServiceClients clients() const {
    ServiceClients c;
    // Each lambda captures its own copy of the Fake; the copies share the log through the shared
    // pointers.
    auto self = *this;
    c.transliterate = [self](std::string_view a, std::vector<std::string> texts) -> rpc::CallResult<pb::transliterate::TranslitReply> {
      // Every log entry starts with the address, so the tests also check that the Services address
      // reaches the client.
      self.record(std::string(a) + " transliterate " + list(texts));
      return rows(texts);
    };
    c.transliterate_reverse = [self](std::string_view a, std::vector<std::string> texts,
                                     std::string from) -> rpc::CallResult<pb::transliterate::TranslitReply> {
      self.record(std::string(a) + " transliterate_reverse " + list(texts) + " " + from);
      pb::transliterate::TranslitReply reply;
      // A pack that does not exist: rows without transliterations.
      for (const auto& t : texts) reply.data.push_back({{}, t});
      return reply;
    };
    c.list_transliterate_languages = [self](std::string_view a) -> rpc::CallResult<pb::transliterate::LanguagesReply> {
      self.record(std::string(a) + " list_transliterate_languages");
      return pb::transliterate::LanguagesReply{{{"Russian", "ru"}, {"Greek", "el"}}};
    };
    c.extract_text = [self](std::string_view a, std::string path) -> rpc::CallResult<pb::text_extract::TextExtractReply> {
      self.record(std::string(a) + " extract_text " + path);
      // Fixed pages 0 and 1 whatever the path; only the path is echoed back.
      return pb::text_extract::TextExtractReply{{{0, "one"}, {1, "two"}}, path};
    };
    c.recognize_entities = [self](std::string_view a, std::string text,
                                  std::string language) -> rpc::CallResult<pb::ner::EntityRecognitionReply> {
      self.record(std::string(a) + " recognize_entities " + text + " " + language);
      // The NaN score checks that a non-finite number still serializes; it shows up as null in the
      // page's JSON.
      return pb::ner::EntityRecognitionReply{{{"PER", "Ada", 0.5}, {"LOC", "London", std::nan("")}}};
    };
    c.list_entity_recognition_languages = [self](std::string_view a) -> rpc::CallResult<pb::ner::LanguagesReply> {
      self.record(std::string(a) + " list_entity_recognition_languages");
      return pb::ner::LanguagesReply{{{"English", "eng"}, {"German", "deu"}}};
    };
    c.translate = [self](std::string_view a, std::string text, std::string from,
                         std::string to) -> rpc::CallResult<pb::translation::TranslationReply> {
      self.record(std::string(a) + " translate " + text + " " + from + " " + to);
      // Fixed duration 3 and length 5, independent of the input.
      return pb::translation::TranslationReply{{{"Hallo", "Hello"}}, 3, 5};
    };
    c.list_translation_languages = [self](std::string_view a) -> rpc::CallResult<pb::translation::LanguagesReply> {
      self.record(std::string(a) + " list_translation_languages");
      return pb::translation::LanguagesReply{{{"Afrikaans", "afr"}}};
    };
    c.summarize = [self](std::string_view a, std::string text,
                         std::string model) -> rpc::CallResult<pb::summarization::SummarizationReply> {
      self.record(std::string(a) + " summarize " + text + " " + model);
      return pb::summarization::SummarizationReply{"sum:" + text, 2, text.size()};
    };
    c.detect_language = [self](std::string_view a, std::string text) -> rpc::CallResult<pb::language_detection::LanguageDetectReply> {
      self.record(std::string(a) + " detect_language " + text);
      // No language is detected, so the answer carries a null language and the text's length.
      return pb::language_detection::LanguageDetectReply{std::nullopt, 0, text.size()};
    };
    c.detect_multiple_languages = [self](std::string_view a,
                                         std::string text) -> rpc::CallResult<pb::language_detection::LanguageManyDetectReply> {
      self.record(std::string(a) + " detect_multiple_languages " + text);
      // A single French span from index 0 to 7, independent of the input text.
      return pb::language_detection::LanguageManyDetectReply{{{"French", 0, 7}}, 0, text.size()};
    };
    return c;
  }
};

// Runs one call through the bridge, waits for its answer and expects exactly one. Failures are
// labelled with the command name.
Answer run(const CommandBridge& bridge, const std::string& name, json args) {
  Call call;
  bridge(call.invocation(name, std::move(args)));
  Answer a = call.get();
  // Let a stray second answer arrive before counting.
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(call.answers(), 1) << name;
  return a;
}

TEST(CommandBridge, DeclaresTheElevenCommandsInOrder) {
  const std::vector<std::string_view> expected = {
      "transliterate_service",       "transliterate_reverse_service",     "list_transliterate_languages",
      "text_extract_service",        "entity_recognition_service",        "list_entity_recognition_languages",
      "translation_service",         "list_translation_languages",        "summarization_service",
      "detect_language_service",     "detect_languages_service"};
  // The expected order matches the kCommands table. It is also the order the fuzz target indexes
  // with its first byte.
  EXPECT_EQ(CommandBridge::command_names(), expected);
}

TEST(CommandBridge, UnknownNamesAreRejectedAtOnceWithoutATask) {
  Fake fake;
  CommandBridge bridge(Services{"addr", fake.clients()});
  // Names are compared exactly. A different word, a different case, a trailing space and the empty
  // name are all unknown.
  for (std::string name : {"translate_service", "Translation_service", "TRANSLITERATE_SERVICE",
                           "transliterate_service ", "", "list_languages"}) {
    SCOPED_TRACE(name);
    Call call;
    // These arguments would be valid for transliterate_service, so only the name decides the
    // outcome.
    bridge(call.invocation(name, json::object({{"texts", json::array()}})));
    // Answered before the handler returned, on the calling thread.
    ASSERT_TRUE(call.answered_within(0ms));
    Answer a = call.get();
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, json("command " + name + " not found"));
    // The same thread as the test confirms that the rejection came from the handler itself, not
    // from a task.
    EXPECT_EQ(a.thread, std::this_thread::get_id());
  }
  // Gives any wrongly spawned task time to reach the fake before checking that no client was
  // called.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fake.calls().empty());
}

TEST(CommandBridge, ArgumentsAreReadInTableOrderAndTheFirstFailureRejects) {
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Each case fails at one key. The expected texts show the common prefix, the missing-key or
  // type-mismatch detail, and that keys after the first failure are never examined.
  const std::vector<Case> cases = {
      {"transliterate_reverse_service", {{"texts", {"a"}}},
       "invalid args `fromLanguage` for command `transliterate_reverse_service`: command "
       "transliterate_reverse_service missing required key fromLanguage"},
      // `from` is missing and `to` has the wrong type: `from` comes first.
      {"translation_service", {{"text", "x"}, {"to", 5}},
       "invalid args `from` for command `translation_service`: command translation_service missing required key from"},
      {"translation_service", {{"text", 1}, {"to", 5}},
       "invalid args `text` for command `translation_service`: invalid type: integer `1`, expected a string"},
      {"transliterate_service", {{"texts", "a"}},
       "invalid args `texts` for command `transliterate_service`: invalid type: string, expected an array of strings"},
      {"transliterate_service", {{"texts", {"a", 1}}},
       "invalid args `texts` for command `transliterate_service`: invalid type: integer `1`, expected a string at index 1"},
      {"transliterate_reverse_service", {{"texts", {nullptr}}, {"fromLanguage", "Greek"}},
       "invalid args `texts` for command `transliterate_reverse_service`: invalid type: null, expected a string at index 0"},
      {"text_extract_service", {{"path", nullptr}},
       "invalid args `path` for command `text_extract_service`: invalid type: null, expected a string"},
      {"summarization_service", {{"text", "t"}, {"model", true}},
       "invalid args `model` for command `summarization_service`: invalid type: boolean `true`, expected a string"},
      {"entity_recognition_service", {{"text", json::object()}, {"language", 5}},
       "invalid args `text` for command `entity_recognition_service`: invalid type: object, expected a string"},
      {"entity_recognition_service", {{"text", "t"}, {"language", {"eng"}}},
       "invalid args `language` for command `entity_recognition_service`: invalid type: array, expected a string"},
      {"detect_language_service", {{"text", 1.5}},
       "invalid args `text` for command `detect_language_service`: invalid type: floating point `1.5`, expected a string"},
      // Keys are case-sensitive.
      {"detect_languages_service", {{"Text", "a"}},
       "invalid args `text` for command `detect_languages_service`: command detect_languages_service missing required "
       "key text"},
      {"transliterate_reverse_service", {{"texts", {"a"}}, {"from_language", "Greek"}},
       "invalid args `fromLanguage` for command `transliterate_reverse_service`: command "
       "transliterate_reverse_service missing required key fromLanguage"},
      // Arguments that are no object have no keys at all.
      {"text_extract_service", nullptr,
       "invalid args `path` for command `text_extract_service`: command text_extract_service missing required key path"},
      {"summarization_service", json::array({"t", "bart"}),
       "invalid args `text` for command `summarization_service`: command summarization_service missing required key "
       "text"},
  };
  Fake fake;
  CommandBridge bridge(Services{"addr", fake.clients()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // The args are copied into the call, so the cases stay intact for the trace.
    Answer a = run(bridge, c.command, c.args);
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, json(c.expected));
  }
  // One shared fake for all cases; an empty log proves that no refused call reached a client.
  EXPECT_TRUE(fake.calls().empty()) << "a body ran although its arguments were refused";
}

TEST(CommandBridge, ValuesReachTheClientUnchangedAndExtrasAreIgnored) {
  struct Case {
    std::string command;
    json args;
    std::string expected_call;
  };
  // Values pass through byte for byte, including empty strings and surrounding spaces. Keys a
  // command does not read, including differently cased ones, are ignored.
  const std::vector<Case> cases = {
      {"transliterate_service", {{"texts", {"a", "", "b"}}, {"extra", 1}}, "svc transliterate [a,,b]"},
      {"transliterate_service", {{"texts", json::array()}}, "svc transliterate []"},
      {"transliterate_reverse_service", {{"fromLanguage", "no such pack"}, {"texts", {"x"}}},
       "svc transliterate_reverse [x] no such pack"},
      {"list_transliterate_languages", {{"texts", 5}}, "svc list_transliterate_languages"},
      {"list_transliterate_languages", nullptr, "svc list_transliterate_languages"},
      {"text_extract_service", {{"path", " /tmp/a b.pdf "}}, "svc extract_text  /tmp/a b.pdf "},
      {"entity_recognition_service", {{"text", ""}, {"language", "ENG"}}, "svc recognize_entities  ENG"},
      {"list_entity_recognition_languages", json::array(), "svc list_entity_recognition_languages"},
      {"translation_service", {{"text", "Hallo"}, {"from", "deu"}, {"to", "eng"}, {"To", 1}},
       "svc translate Hallo deu eng"},
      {"list_translation_languages", {{"text", "ignored"}}, "svc list_translation_languages"},
      {"summarization_service", {{"text", "long"}, {"model", "nonexistent"}}, "svc summarize long nonexistent"},
      {"detect_language_service", {{"text", "bonjour"}}, "svc detect_language bonjour"},
      {"detect_languages_service", {{"text", "mixed"}}, "svc detect_multiple_languages mixed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // A new fake for each case, so each log holds only that case's single call.
    Fake fake;
    CommandBridge bridge(Services{"svc", fake.clients()});
    Answer a = run(bridge, c.command, c.args);
    EXPECT_TRUE(a.resolved) << a.value.dump();
    // Exactly one client call per command, with the values in the order the body passes them.
    EXPECT_EQ(fake.calls(), std::vector<std::string>{c.expected_call});
  }
}

TEST(CommandBridge, AnswersAreTheRecordsAsThePageReceivesThem) {
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  // Compared through dump(), whose object keys come out in byte order, so the expected texts list
  // keys alphabetically rather than in the records' field order.
  const std::vector<Case> cases = {
      {"transliterate_service", {{"texts", {"a", "b"}}},
       R"([[{"code":"original","language":"Original","text":"a"},{"code":"ru","language":"Russian","text":"ru:a"},)"
       R"({"code":"el","language":"Greek","text":"el:a"}],)"
       R"([{"code":"original","language":"Original","text":"b"},{"code":"ru","language":"Russian","text":"ru:b"},)"
       R"({"code":"el","language":"Greek","text":"el:b"}]])"},
      {"transliterate_service", {{"texts", json::array()}}, "[]"},
      {"transliterate_reverse_service", {{"texts", {"x", "y"}}, {"fromLanguage", "Klingon"}},
       R"([[{"code":"original","language":"Original","text":"x"}],[{"code":"original","language":"Original","text":"y"}]])"},
      {"list_transliterate_languages", json::object(),
       R"([{"code":"ru","language":"Russian"},{"code":"el","language":"Greek"}])"},
      {"text_extract_service", {{"path", "/a.pdf"}},
       R"({"pages":[{"number":0,"text":"one"},{"number":1,"text":"two"}],"path":"/a.pdf"})"},
      {"entity_recognition_service", {{"text", "t"}, {"language", "eng"}},
       R"([{"entity":"Ada","score":0.5,"tag":"PER"},{"entity":"London","score":null,"tag":"LOC"}])"},
      {"list_entity_recognition_languages", json::object(),
       R"([{"code":"eng","language":"English"},{"code":"deu","language":"German"}])"},
      {"translation_service", {{"text", "Hallo"}, {"from", "deu"}, {"to", "eng"}},
       R"({"duration":3,"length":5,"translations":[{"source":"Hallo","translation":"Hello"}]})"},
      {"list_translation_languages", json::object(), R"([{"code":"afr","language":"Afrikaans"}])"},
      {"summarization_service", {{"text", "abc"}, {"model", "bart"}},
       R"({"duration":2,"length":3,"summary":"sum:abc"})"},
      {"detect_language_service", {{"text", "????"}}, R"({"duration":0,"language":null,"length":4})"},
      {"detect_languages_service", {{"text", "Bonjour"}},
       R"({"duration":0,"languages":[{"end_index":7,"language":"French","start_index":0}],"length":7})"},
  };
  Fake fake;
  CommandBridge bridge(Services{"svc", fake.clients()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Answer a = run(bridge, c.command, c.args);
    ASSERT_TRUE(a.resolved) << a.value.dump();
    // Exact text comparison also pins number formatting, such as a score of 0.5 and a NaN score
    // shown as null.
    EXPECT_EQ(a.value.dump(), c.expected);
  }
}

TEST(CommandBridge, AFailedCallRejectsWithTheErrorText) {
  struct Case {
    std::string name;
    rpc::ClientError error;
  };
  // A status error and a connection error are each rejected with exactly their to_string text,
  // with nothing added by the bridge.
  const std::vector<Case> cases = {
      {"status", rpc::ClientError{rpc::ClientError::Kind::Status, rpc::Status{13, "not a PDF", {}}, ""}},
      {"connection", rpc::ClientError{rpc::ClientError::Kind::Connection, {}, "connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    ServiceClients clients = fake.clients();
    // Captures c by reference. This holds up because run waits for the answer within the same
    // iteration.
    clients.extract_text = [&](std::string_view, std::string) -> rpc::CallResult<pb::text_extract::TextExtractReply> {
      return runtime::err(c.error);
    };
    CommandBridge bridge(Services{"svc", clients});
    Answer a = run(bridge, "text_extract_service", {{"path", "/etc/passwd"}});
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.value, json(c.error.to_string()));
  }
}

TEST(CommandBridge, ABodyThatThrowsIsRejectedOnceAndOthersGoOn) {
  Fake fake;
  ServiceClients clients = fake.clients();
  clients.summarize = [](std::string_view, std::string, std::string) -> rpc::CallResult<pb::summarization::SummarizationReply> {
    // run_entry catches this throw and turns its message into the rejection.
    throw std::runtime_error("model exploded");
  };
  CommandBridge bridge(Services{"svc", clients});
  Answer a = run(bridge, "summarization_service", {{"text", "t"}, {"model", "m"}});
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.value, json("model exploded"));
  // A call on the same bridge after the failure still resolves, so the failure did not stop later
  // commands.
  EXPECT_TRUE(run(bridge, "detect_language_service", {{"text", "t"}}).resolved);
}

// A stand-in summarizer that holds each call until the test lets it go.
struct Gate {
  // The slow summarizer waits on the shared future; set_value releases every waiter at once.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(CommandBridge, ASlowCommandDelaysNeitherTheHandlerNorTheNextCommand) {
  auto gate = std::make_shared<Gate>();
  Fake fake;
  ServiceClients clients = fake.clients();
  clients.summarize = [gate](std::string_view, std::string text,
                             std::string) -> rpc::CallResult<pb::summarization::SummarizationReply> {
    // Waits at most 30 seconds, so a failed test ends instead of hanging.
    if (text == "slow") gate->opened.wait_for(30s);
    return pb::summarization::SummarizationReply{"sum:" + text, 0, text.size()};
  };
  CommandBridge bridge(Services{"svc", clients});

  Call slow, fast, other;
  bridge(slow.invocation("summarization_service", {{"text", "slow"}, {"model", "m"}}));
  // Had the handler waited for the body, the slow call would be answered by now.
  EXPECT_FALSE(slow.answered_within(0ms));
  bridge(fast.invocation("summarization_service", {{"text", "fast"}, {"model", "m"}}));
  bridge(other.invocation("detect_language_service", {{"text", "abc"}}));

  // The later calls are answered while the first still waits for its service;
  // answers come in the order the commands finish, each with its own result.
  Answer f = fast.get();
  // Both later answers are taken while the gate is still shut, so they cannot depend on the slow
  // call finishing.
  Answer o = other.get();
  EXPECT_FALSE(slow.answered_within(0ms));
  EXPECT_EQ(f.value["summary"], "sum:fast");
  // 3 is the length of "abc", which the fake reports as text.size().
  EXPECT_EQ(o.value["length"], 3u);

  // Opening the gate only now shows the slow call was held the whole time and still gets its own
  // answer.
  gate->open.set_value();
  Answer s = slow.get();
  EXPECT_EQ(s.value["summary"], "sum:slow");
  // The slow answer comes from a task thread, not from the test's thread.
  EXPECT_NE(s.thread, std::this_thread::get_id());
}

TEST(CommandBridge, ManyCallsInFlightEachGetTheirOwnAnswer) {
  Fake fake;
  CommandBridge bridge(Services{"svc", fake.clients()});
  // 64 calls are all started before any answer is read, so many of them are in flight at once.
  constexpr int kCalls = 64;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>());
    bridge(calls.back()->invocation("transliterate_service", {{"texts", {std::to_string(i)}}}));
  }
  for (int i = 0; i < kCalls; ++i) {
    Answer a = calls[i]->get();
    ASSERT_TRUE(a.resolved);
    // Entry 0 of row 0 is the Original entry holding the sent text, and entry 1 is the fake's ru:
    // transliteration. A crossed answer would show another call's number.
    EXPECT_EQ(a.value[0][0]["text"], std::to_string(i));
    EXPECT_EQ(a.value[0][1]["text"], "ru:" + std::to_string(i));
  }
}

}  // namespace
