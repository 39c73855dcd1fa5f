// The argument readers of the eleven commands on any JSON the page can send,
// through the bridge with stand-in service clients that echo what they are
// given into their replies (so the record conversions see the page's values).
// The first byte picks the command (or a name of no command); the rest is
// the arguments' JSON text. Every call is answered exactly once; a rejection
// is a text.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_bridge.hpp"

namespace {

using lexiconhaven::CommandBridge;
using lexiconhaven::Invocation;
using lexiconhaven::ServiceClients;
using lexiconhaven::Services;
using nlohmann::json;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "command_args_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

std::uint32_t length32(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }

ServiceClients echoing_clients() {
  namespace tl = pb::transliterate;
  ServiceClients c;
  c.transliterate = [](std::string_view, std::vector<std::string> texts) -> rpc::CallResult<tl::TranslitReply> {
    tl::TranslitReply reply;
    for (auto& t : texts) reply.data.push_back({{{"greek", "el", t}, {"russian", "ru", t + t}}, t});
    return reply;
  };
  c.transliterate_reverse = [](std::string_view, std::vector<std::string> texts,
                               std::string from) -> rpc::CallResult<tl::TranslitReply> {
    tl::TranslitReply reply;
    for (auto& t : texts) reply.data.push_back({{{from, from, t}}, t});
    if (from == "fail") return runtime::err(rpc::ClientError{rpc::ClientError::Kind::Status, rpc::Status::internal(from), {}});
    return reply;
  };
  c.list_transliterate_languages = [](std::string_view) -> rpc::CallResult<tl::LanguagesReply> {
    return tl::LanguagesReply{{{"greek", "el"}}};
  };
  c.extract_text = [](std::string_view, std::string path) -> rpc::CallResult<pb::text_extract::TextExtractReply> {
    return pb::text_extract::TextExtractReply{{{0, path}, {length32(path), ""}}, path};
  };
  c.recognize_entities = [](std::string_view, std::string text,
                            std::string language) -> rpc::CallResult<pb::ner::EntityRecognitionReply> {
    return pb::ner::EntityRecognitionReply{{{language, text, text.empty() ? 0.0 : 1.0 / static_cast<double>(text.size())}}};
  };
  c.list_entity_recognition_languages = [](std::string_view) -> rpc::CallResult<pb::ner::LanguagesReply> {
    return pb::ner::LanguagesReply{{{"English", "eng"}}};
  };
  c.translate = [](std::string_view, std::string text, std::string from,
                   std::string to) -> rpc::CallResult<pb::translation::TranslationReply> {
    return pb::translation::TranslationReply{{{text, from + to}}, 0, text.size()};
  };
  c.list_translation_languages = [](std::string_view) -> rpc::CallResult<pb::translation::LanguagesReply> {
    return pb::translation::LanguagesReply{{{"French", "fra"}}};
  };
  c.summarize = [](std::string_view, std::string text,
                   std::string model) -> rpc::CallResult<pb::summarization::SummarizationReply> {
    return pb::summarization::SummarizationReply{model + text, 1, text.size()};
  };
  c.detect_language = [](std::string_view, std::string text) -> rpc::CallResult<pb::language_detection::LanguageDetectReply> {
    if (text.empty()) return pb::language_detection::LanguageDetectReply{std::nullopt, 0, 0};
    return pb::language_detection::LanguageDetectReply{text.substr(0, 3), 0, text.size()};
  };
  c.detect_multiple_languages = [](std::string_view,
                                   std::string text) -> rpc::CallResult<pb::language_detection::LanguageManyDetectReply> {
    return pb::language_detection::LanguageManyDetectReply{{{text, 0, length32(text)}}, 0, text.size()};
  };
  return c;
}

// One call's answers: the first settles it; a second one is a fault.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  bool resolved = false;
  json value;

  void settle(bool ok, json v) {
    std::lock_guard lock(mu);
    if (++count > 1) fail("a call answered twice");
    resolved = ok;
    value = std::move(v);
    cv.notify_all();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const CommandBridge bridge(Services{"[::1]:50051", echoing_clients()});
  static const auto names = CommandBridge::command_names();
  if (size < 1) return 0;
  std::string name = data[0] < names.size() ? std::string(names[data[0]]) : "no_such_command";
  json args = json::parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), nullptr, false);
  if (args.is_discarded()) return 0;  // the page sends JSON; the shell refuses anything else first

  auto answers = std::make_shared<Answers>();
  bridge(Invocation{name, std::move(args), [answers](json v) { answers->settle(true, std::move(v)); },
                    [answers](json v) { answers->settle(false, std::move(v)); }});
  std::unique_lock lock(answers->mu);
  if (!answers->cv.wait_for(lock, std::chrono::minutes(1), [&] { return answers->count > 0; }))
    fail("a call not answered", name);
  if (!answers->resolved && !answers->value.is_string()) fail("a rejection that is not a text", name);
  // What the shell hands the page.
  (void)answers->value.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
