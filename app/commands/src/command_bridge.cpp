/*
 * Dispatches a page call by name to one of eleven entries, runs it as a runtime task, reads its
 * arguments from JSON and answers through the invocation's resolve or reject. operator() looks the
 * name up in kCommands. It either rejects at once on the caller's thread or spawns run_entry with
 * a shared pointer to the services. run_entry wraps the two reply handles so that only the first
 * answer gets through, and it turns thrown exceptions into rejections. Each entry reads its keys
 * in a fixed order, stops at the first Rejection, then calls its body, and answer serializes the
 * result.
 */
#include "app/command_bridge.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "runtime/runtime.hpp"

namespace lexiconhaven {
namespace {

using nlohmann::json;

// An argument that could not be read: the whole rejection text.
struct Rejection {
  // Already the complete rejection text; nothing is prefixed when it is sent.
  std::string text;
};

template <class T>
using Read = runtime::Result<T, Rejection>;

// For command "translation_service", key "from" and detail "x" the text is: invalid args `from`
// for command `translation_service`: x.
Rejection invalid(std::string_view command, std::string_view key, const std::string& detail) {
  return Rejection{"invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + detail};
}

// What the reader found, for the type-mismatch detail. String contents are
// left out: the page may put a whole document where a list was wanted.
std::string found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      // Booleans and numbers show their value, as in integer `1` or floating point `1.5`. Strings,
      // arrays and objects name only their kind.
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      // Any remaining kind, such as binary or discarded, falls back to nlohmann's own type name.
      return value.type_name();
  }
}

std::string mismatch(const json& value, std::string_view expected) {
  return "invalid type: " + found(value) + ", expected " + std::string(expected);
}

// Returns a pointer into args, valid only while args is not reshaped. Arguments that are not an
// object, such as null or an array, report the key missing, the same as an object without it. Keys
// match exactly, so "Text" does not satisfy "text".
Read<json*> member(json& args, std::string_view command, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  // The detail repeats the command and key after the common prefix, matching the texts the tests
  // expect.
  return runtime::err(
      invalid(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
}

// The values are moved out of the arguments, which belong to this call
// alone: texts can be whole documents.
Read<std::string> read_string(json& args, std::string_view command, std::string_view key) {
  auto m = member(args, command, key);
  if (!m.ok()) return runtime::err(std::move(m).error());
  json& value = **m;
  if (!value.is_string()) return runtime::err(invalid(command, key, mismatch(value, "a string")));
  // The stored string is moved out, so each key is read at most once per call.
  return std::move(value.get_ref<std::string&>());
}

Read<std::vector<std::string>> read_strings(json& args, std::string_view command, std::string_view key) {
  auto m = member(args, command, key);
  if (!m.ok()) return runtime::err(std::move(m).error());
  json& value = **m;
  // Any non-array, including a single string, is refused as a whole before any element is looked
  // at.
  if (!value.is_array()) return runtime::err(invalid(command, key, mismatch(value, "an array of strings")));
  std::vector<std::string> out;
  out.reserve(value.size());
  // Every element is checked before any is moved, so a refusal leaves the arguments untouched and
  // names the first bad index. For ["a", 1] the rejection ends with "at index 1".
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_string()) {
      return runtime::err(invalid(command, key, mismatch(value[i], "a string") + " at index " + std::to_string(i)));
    }
  }
  for (json& element : value) out.push_back(std::move(element.get_ref<std::string&>()));
  return out;
}

// The text is wrapped as a JSON string, which is the form every rejection from this bridge takes.
void reject(Invocation& call, std::string text) { call.reject(json(std::move(text))); }

// Turns the body's record into JSON (objects with their keys in byte order)
// and answers the call.
template <class T>
void answer(Invocation& call, BodyResult<T> result) {
  // A body failure is already a text and goes out unchanged.
  if (!result.ok()) return reject(call, std::move(result).error());
  json value;
  try {
    // Converting the record to JSON may throw. The exception's message becomes the rejection
    // instead of escaping to run_entry.
    value = std::move(result).value();
  } catch (const std::exception& e) {
    return reject(call, e.what());
  }
  // This call is outside the try. If resolve itself throws, the exception goes up to run_entry,
  // whose reject is then dropped because the call is already marked answered.
  call.resolve(std::move(value));
}

// The command entries: read the arguments in table order, stop at the first
// that fails, run the body.
#define LH_READ(var, reader, key)                          \
  auto var = reader(call.args, kName, key);                \
  if (!var.ok()) return reject(call, std::move(var).error().text)

// kName names the command in LH_READ's rejection texts. A failed read returns from the entry
// before the body runs, so no client is called.
void run_transliterate_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "transliterate_service";
  LH_READ(texts, read_strings, "texts");
  answer(call, transliterate_service(s, std::move(texts).value()));
}

void run_transliterate_reverse_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "transliterate_reverse_service";
  LH_READ(texts, read_strings, "texts");
  // Read after texts, so when both keys are wrong the texts error is the one reported.
  LH_READ(from_language, read_string, "fromLanguage");
  answer(call, transliterate_reverse_service(s, std::move(texts).value(), std::move(from_language).value()));
}

void run_list_transliterate_languages(const Services& s, Invocation& call) {
  // List commands read no arguments, so any args, even null or an array, are accepted.
  answer(call, list_transliterate_languages(s));
}

void run_text_extract_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "text_extract_service";
  LH_READ(path, read_string, "path");
  answer(call, text_extract_service(s, std::move(path).value()));
}

void run_entity_recognition_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "entity_recognition_service";
  LH_READ(text, read_string, "text");
  LH_READ(language, read_string, "language");
  answer(call, entity_recognition_service(s, std::move(text).value(), std::move(language).value()));
}

void run_list_entity_recognition_languages(const Services& s, Invocation& call) {
  answer(call, list_entity_recognition_languages(s));
}

void run_translation_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "translation_service";
  LH_READ(text, read_string, "text");
  // from is read before to. With from missing and to an integer, the rejection names from.
  LH_READ(from, read_string, "from");
  LH_READ(to, read_string, "to");
  answer(call, translation_service(s, std::move(text).value(), std::move(from).value(), std::move(to).value()));
}

void run_list_translation_languages(const Services& s, Invocation& call) {
  answer(call, list_translation_languages(s));
}

void run_summarization_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "summarization_service";
  LH_READ(text, read_string, "text");
  LH_READ(model, read_string, "model");
  answer(call, summarization_service(s, std::move(text).value(), std::move(model).value()));
}

void run_detect_language_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "detect_language_service";
  LH_READ(text, read_string, "text");
  answer(call, detect_language_service(s, std::move(text).value()));
}

void run_detect_languages_service(const Services& s, Invocation& call) {
  static constexpr std::string_view kName = "detect_languages_service";
  LH_READ(text, read_string, "text");
  answer(call, detect_languages_service(s, std::move(text).value()));
}

#undef LH_READ

// One table row: the name the page uses and the entry that runs for it.
struct Command {
  std::string_view name;
  void (*entry)(const Services&, Invocation&);
};

// This order is the order command_names reports. Lookup is a linear scan comparing names exactly,
// so a different case or a trailing space makes a name unknown.
constexpr std::array<Command, 11> kCommands = {{
    {"transliterate_service", run_transliterate_service},
    {"transliterate_reverse_service", run_transliterate_reverse_service},
    {"list_transliterate_languages", run_list_transliterate_languages},
    {"text_extract_service", run_text_extract_service},
    {"entity_recognition_service", run_entity_recognition_service},
    {"list_entity_recognition_languages", run_list_entity_recognition_languages},
    {"translation_service", run_translation_service},
    {"list_translation_languages", run_list_translation_languages},
    {"summarization_service", run_summarization_service},
    {"detect_language_service", run_detect_language_service},
    {"detect_languages_service", run_detect_languages_service},
}};

// Runs one entry so that the call is answered exactly once, also when a
// body throws: the page's promise must never stay pending because of a fault.
void run_entry(const Command& command, const Services& services, Invocation call) {
  // Shared by both wrappers, so whichever of resolve or reject runs first wins. exchange(true)
  // returns the previous flag, which makes every later answer a no-op.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The handles are moved out so that only the guarded wrappers can reach them.
  auto resolve = std::move(call.resolve);
  auto reject_once = std::move(call.reject);
  Invocation guarded{std::move(call.name), std::move(call.args),
                     [answered, resolve](json value) {
                       if (!answered->exchange(true)) resolve(std::move(value));
                     },
                     [answered, reject_once](json value) {
                       if (!answered->exchange(true)) reject_once(std::move(value));
                     }};
  // Catching here keeps a throwing body or client from leaving the call unanswered. If the entry
  // had already answered, the guard drops this rejection.
  try {
    command.entry(services, guarded);
  } catch (const std::exception& e) {
    // The exception's message becomes the rejection text; a summarizer throwing "model exploded"
    // is rejected with "model exploded".
    guarded.reject(json(std::string(e.what())));
  } catch (...) {
    // Exceptions of other types carry no message, so a text naming the command is used instead.
    guarded.reject(json("command " + guarded.name + " failed"));
  }
}

}  // namespace

// Held as a shared const pointer, so each spawned task keeps the services alive for as long as it
// runs.
CommandBridge::CommandBridge(Services services) : services_(std::make_shared<const Services>(std::move(services))) {}

void CommandBridge::operator()(Invocation invocation) const {
  for (const Command& command : kCommands) {
    if (command.name == invocation.name) {
      // command is captured by reference into the namespace-scope kCommands table, which outlives
      // every task. The invocation is moved into the task, so the caller keeps nothing of it.
      runtime::spawn([&command, services = services_, call = std::move(invocation)]() mutable {
        run_entry(command, *services, std::move(call));
      });
      return;
    }
  }
  // Reached only when no name matched. The rejection happens on the caller's thread before this
  // returns, and no task is started.
  invocation.reject(json("command " + invocation.name + " not found"));
}

std::vector<std::string_view> CommandBridge::command_names() {
  std::vector<std::string_view> names;
  // Rebuilt from kCommands on every call, so the names cannot drift from the dispatch table.
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

}  // namespace lexiconhaven
