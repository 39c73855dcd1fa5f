// The route tables of the six generated servers.
#include "dispatch.hpp"
#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"

using rpc::Metadata;
using rpc::RawAnswer;
using rpc::detail::no_route;
using rpc::detail::run_unary;

namespace pb::translation {
namespace {
// Paths are compared byte for byte, case included. The same strings are written out again in
// refuse_request's table, so a change here must be made there too.
constexpr std::string_view kTranslate = "/translation.Translation/translate";
constexpr std::string_view kListLanguages = "/translation.Translation/ListLanguages";
}  // namespace
// The server shares ownership of the implementation; call and has_route are const and only read
// impl_.
TranslationServer::TranslationServer(std::shared_ptr<const Translation> impl) : impl_(std::move(impl)) {}
// has_route and call test the same constants, so a route added to one must be added to the other.
bool TranslationServer::has_route(std::string_view path) const { return path == kTranslate || path == kListLanguages; }
// call tries each path constant in turn. For a match, it hands run_unary the request type to
// decode message into, the moved metadata, and a lambda that passes the decoded request to the
// matching method of the implementation.
RawAnswer TranslationServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  // This local copy of the shared pointer is what the lambdas capture by reference, and it holds
  // its own reference to the implementation until call returns.
  auto impl = impl_;
  if (path == kTranslate)
    return run_unary<TranslationRequest>(message, std::move(metadata), [&](auto r) { return impl->translate(std::move(r)); });
  // ListLanguages takes the Empty message type as its request.
  if (path == kListLanguages)
    return run_unary<google::protobuf::Empty>(message, std::move(metadata), [&](auto r) { return impl->list_languages(std::move(r)); });
  // Any path that is not in this server's table gets no_route().
  return no_route();
}
}  // namespace pb::translation

namespace pb::summarization {
namespace {
constexpr std::string_view kSummarize = "/summarization.Summarization/summarize";
}  // namespace
SummarizationServer::SummarizationServer(std::shared_ptr<const Summarization> impl) : impl_(std::move(impl)) {}
bool SummarizationServer::has_route(std::string_view path) const { return path == kSummarize; }
RawAnswer SummarizationServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  auto impl = impl_;
  if (path == kSummarize)
    return run_unary<SummarizationRequest>(message, std::move(metadata), [&](auto r) { return impl->summarize(std::move(r)); });
  return no_route();
}
}  // namespace pb::summarization

namespace pb::ner {
namespace {
constexpr std::string_view kRecognize = "/ner.EntityRecognition/recognize";
constexpr std::string_view kListLanguages = "/ner.EntityRecognition/ListLanguages";
}  // namespace
EntityRecognitionServer::EntityRecognitionServer(std::shared_ptr<const EntityRecognition> impl) : impl_(std::move(impl)) {}
bool EntityRecognitionServer::has_route(std::string_view path) const { return path == kRecognize || path == kListLanguages; }
RawAnswer EntityRecognitionServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  auto impl = impl_;
  if (path == kRecognize)
    return run_unary<EntityRecognitionRequest>(message, std::move(metadata), [&](auto r) { return impl->recognize(std::move(r)); });
  if (path == kListLanguages)
    return run_unary<google::protobuf::Empty>(message, std::move(metadata), [&](auto r) { return impl->list_languages(std::move(r)); });
  return no_route();
}
}  // namespace pb::ner

namespace pb::language_detection {
namespace {
constexpr std::string_view kDetectLanguage = "/language_detection.LanguageDetection/DetectLanguage";
constexpr std::string_view kDetectLanguages = "/language_detection.LanguageDetection/DetectLanguages";
}  // namespace
LanguageDetectionServer::LanguageDetectionServer(std::shared_ptr<const LanguageDetection> impl) : impl_(std::move(impl)) {}
bool LanguageDetectionServer::has_route(std::string_view path) const {
  return path == kDetectLanguage || path == kDetectLanguages;
}
RawAnswer LanguageDetectionServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  auto impl = impl_;
  // Both detection routes decode the same LanguageDetectRequest type; only the method that is
  // called differs.
  if (path == kDetectLanguage)
    return run_unary<LanguageDetectRequest>(message, std::move(metadata), [&](auto r) { return impl->detect_language(std::move(r)); });
  if (path == kDetectLanguages)
    return run_unary<LanguageDetectRequest>(message, std::move(metadata), [&](auto r) { return impl->detect_languages(std::move(r)); });
  return no_route();
}
}  // namespace pb::language_detection

namespace pb::transliterate {
namespace {
constexpr std::string_view kTransliterate = "/transliterate.Translit/Transliterate";
constexpr std::string_view kTransliterateReverse = "/transliterate.Translit/TransliterateReverse";
constexpr std::string_view kListLanguages = "/transliterate.Translit/ListLanguages";
}  // namespace
TranslitServer::TranslitServer(std::shared_ptr<const Translit> impl) : impl_(std::move(impl)) {}
bool TranslitServer::has_route(std::string_view path) const {
  return path == kTransliterate || path == kTransliterateReverse || path == kListLanguages;
}
RawAnswer TranslitServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  auto impl = impl_;
  if (path == kTransliterate)
    return run_unary<TranslitRequest>(message, std::move(metadata), [&](auto r) { return impl->transliterate(std::move(r)); });
  // The reverse route has its own request type, distinct from the one Transliterate uses.
  if (path == kTransliterateReverse)
    return run_unary<TranslitReverseRequest>(message, std::move(metadata), [&](auto r) { return impl->transliterate_reverse(std::move(r)); });
  if (path == kListLanguages)
    return run_unary<google::protobuf::Empty>(message, std::move(metadata), [&](auto r) { return impl->list_languages(std::move(r)); });
  return no_route();
}
}  // namespace pb::transliterate

namespace pb::text_extract {
namespace {
constexpr std::string_view kExtractText = "/text_extract.TextExtract/ExtractText";
}  // namespace
TextExtractServer::TextExtractServer(std::shared_ptr<const TextExtract> impl) : impl_(std::move(impl)) {}
bool TextExtractServer::has_route(std::string_view path) const { return path == kExtractText; }
RawAnswer TextExtractServer::call(std::string_view path, std::string_view message, Metadata metadata) const {
  auto impl = impl_;
  if (path == kExtractText)
    return run_unary<TextExtractRequest>(message, std::move(metadata), [&](auto r) { return impl->extract_text(std::move(r)); });
  return no_route();
}
}  // namespace pb::text_extract

namespace rpc::detail {
namespace {
// Decodes message as Req only to test it and throws the value away. A successful decode yields
// nullopt, meaning no refusal. A failed one yields an internal status whose message is the
// DecodeError text, which begins "failed to decode Protobuf message: ".
template <class Req>
std::optional<Status> refusal(std::string_view message) {
  auto decoded = Req::decode(message);
  if (decoded.ok()) return std::nullopt;
  return Status::internal(decoded.error().to_string());
}
}  // namespace

// Scans the eleven entries in order and runs the check of the entry whose path matches. A path
// that is not in the table yields nullopt, just as a message that decodes does.
std::optional<Status> refuse_request(std::string_view path, std::string_view message) {
  using Check = std::optional<Status> (*)(std::string_view);
  // Each entry must name the same request type that the server's call uses for that path.
  // Otherwise a message could pass this check and still fail in run_unary, or the reverse.
  static constexpr std::pair<std::string_view, Check> kRoutes[] = {
      {"/translation.Translation/translate", refusal<pb::translation::TranslationRequest>},
      {"/translation.Translation/ListLanguages", refusal<pb::google::protobuf::Empty>},
      {"/summarization.Summarization/summarize", refusal<pb::summarization::SummarizationRequest>},
      {"/ner.EntityRecognition/recognize", refusal<pb::ner::EntityRecognitionRequest>},
      {"/ner.EntityRecognition/ListLanguages", refusal<pb::google::protobuf::Empty>},
      {"/language_detection.LanguageDetection/DetectLanguage", refusal<pb::language_detection::LanguageDetectRequest>},
      {"/language_detection.LanguageDetection/DetectLanguages", refusal<pb::language_detection::LanguageDetectRequest>},
      {"/transliterate.Translit/Transliterate", refusal<pb::transliterate::TranslitRequest>},
      {"/transliterate.Translit/TransliterateReverse", refusal<pb::transliterate::TranslitReverseRequest>},
      {"/transliterate.Translit/ListLanguages", refusal<pb::google::protobuf::Empty>},
      {"/text_extract.TextExtract/ExtractText", refusal<pb::text_extract::TextExtractRequest>},
  };
  // All eleven paths are distinct, so at most one entry can match and the order of the table does
  // not change the result.
  for (const auto& [route, check] : kRoutes)
    if (route == path) return check(message);
  return std::nullopt;
}
}  // namespace rpc::detail
