/*
 * Implements the three service calls over one fixed list of transliterators built at construction.
 * The forward call runs every pack on every text. The reverse call looks up one pack by its exact
 * name and runs only that pack. The list call reports each pack's name and code. The order set in
 * build_all is the order of the language list and of each forward row's entries. Each call prints
 * one progress line before building its reply, and none of the three returns an error.
 */
#include "transliterate/service.hpp"

#include <string>
#include <utility>

#include "scriptshift/languages.hpp"
#include "conventions/conventions.hpp"

namespace transliterate {
namespace {

namespace packs = scriptshift::languages;

// The order of the pushes is the service order that clients see. Tests compare whole lists, so
// reordering or adding a pack changes every reply. The reserve matches the eight pushes.
std::vector<scriptshift::Transliterator> build_all() {
  std::vector<scriptshift::Transliterator> all;
  all.reserve(8);
  all.push_back(scriptshift::Transliterator::from(packs::armenian::Armenian{}));
  all.push_back(scriptshift::Transliterator::from(packs::bulgarian::Bulgarian{}));
  all.push_back(scriptshift::Transliterator::from(packs::greek::Greek{}));
  all.push_back(scriptshift::Transliterator::from(packs::latin1::Latin1{}));
  all.push_back(scriptshift::Transliterator::from(packs::makedonian::Makedonian{}));
  all.push_back(scriptshift::Transliterator::from(packs::russian::Russian{}));
  all.push_back(scriptshift::Transliterator::from(packs::serbian::Serbian{}));
  all.push_back(scriptshift::Transliterator::from(packs::ukranian::Ukranian{}));
  return all;
}

}  // namespace

TransliterationService::TransliterationService() : transliterators(build_all()) {}

// Each call constructs a new instance with its own eight transliterators; callers that want one
// shared instance keep the returned pointer.
std::shared_ptr<const TransliterationService> TransliterationService::default_service() {
  return std::make_shared<const TransliterationService>();
}

rpc::Reply<pb::transliterate::TranslitReply> TransliterationService::transliterate(
    rpc::Request<pb::transliterate::TranslitRequest> request) const {
  auto& texts = request.message.texts;
  // The count is always followed by "texts", even for one text: "1 texts" is the exact line the
  // tests expect.
  conventions::print_line("Got a request to transliterate " + std::to_string(texts.size()) + " texts\n");
  pb::transliterate::TranslitReply reply;
  reply.data.reserve(texts.size());
  for (auto& text : texts) {
    pb::transliterate::TranslitRow row;
    row.transliterations.reserve(transliterators.size());
    for (const auto& t : transliterators)
      row.transliterations.push_back({t.language, t.code, t.translit_reverse(text)});
    // The text is moved only after every pack has read it; moving it first would hand the later
    // packs a moved-from string.
    row.original = std::move(text);
    reply.data.push_back(std::move(row));
  }
  // The reply's second member stays empty; request metadata is not carried over.
  return rpc::Response<pb::transliterate::TranslitReply>{std::move(reply), {}};
}

rpc::Reply<pb::transliterate::TranslitReply> TransliterationService::transliterate_reverse(
    rpc::Request<pb::transliterate::TranslitReverseRequest> request) const {
  auto& texts = request.message.texts;
  const std::string& name = request.message.from_language;
  conventions::print_line("Got a request to reverse transliterate " + std::to_string(texts.size()) +
                          " texts from " + conventions::quoted(name) + "\n");
  // The pack's name, byte for byte; never its code.
  const scriptshift::Transliterator* pack = nullptr;
  // The first match wins; a name that is not found leaves pack null.
  for (const auto& t : transliterators) {
    if (t.language == name) {
      pack = &t;
      break;
    }
  }
  pb::transliterate::TranslitReply reply;
  reply.data.reserve(texts.size());
  for (auto& text : texts) {
    pb::transliterate::TranslitRow row;
    // With no matching pack, each row keeps its original text and has no entries, and the call
    // still succeeds; for example, "ru" gives rows without entries. The entry is labelled
    // latin/la, which is not among the listed packs.
    if (pack != nullptr) row.transliterations.push_back({"latin", "la", pack->translit(text)});
    row.original = std::move(text);
    reply.data.push_back(std::move(row));
  }
  return rpc::Response<pb::transliterate::TranslitReply>{std::move(reply), {}};
}

rpc::Reply<pb::transliterate::LanguagesReply> TransliterationService::list_languages(
    rpc::Request<pb::google::protobuf::Empty> request) const {
  // The request carries nothing and is not read.
  conventions::print_line("Got a request to list all languages\n");
  pb::transliterate::LanguagesReply reply;
  reply.data.reserve(transliterators.size());
  // Names and codes come in service order: armenian/hy first, ukranian/uk last.
  for (const auto& t : transliterators) reply.data.push_back({t.language, t.code});
  return rpc::Response<pb::transliterate::LanguagesReply>{std::move(reply), {}};
}

}  // namespace transliterate
