/*
 * Both methods time only the detector call on a steady clock, print one line with the text's byte
 * count and the elapsed time, and fill a reply with the result, the whole seconds elapsed and the
 * byte length. Neither method returns an error.
 */
#include "nlp_tasks/language_detection_service.hpp"

#include <chrono>
#include <string>

#include "conventions/conventions.hpp"
#include "language_support/language_support.hpp"

namespace nlp_tasks::language_detection_service {

using Clock = std::chrono::steady_clock;
namespace ld = pb::language_detection;

rpc::Reply<ld::LanguageDetectReply> LanguageDetectionService::detect_language(
    rpc::Request<ld::LanguageDetectRequest> request) const {
  const std::string& text = request.message.text;
  auto start = Clock::now();
  auto language = language_support::detect_language_simple(text);
  auto elapsed = Clock::now() - start;
  // The count is `std::string::size`, so it counts bytes: a text with one two-byte character among
  // five one-byte ones prints 7.
  conventions::print_line("Detect the language of " + std::to_string(text.size()) + " characters in " +
                          conventions::duration(elapsed) + "\n");
  ld::LanguageDetectReply reply;
  // A text with no detected language leaves the optional field unset; the tests expect this for an
  // empty text and for "12345 !!!".
  if (language) reply.language = std::string(language->to_iso_639_3().to_string());
  // The cast to seconds truncates, so any detection under one second reports 0.
  reply.duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  reply.length = text.size();
  return rpc::Response<ld::LanguageDetectReply>{std::move(reply), {}};
}

rpc::Reply<ld::LanguageManyDetectReply> LanguageDetectionService::detect_languages(
    rpc::Request<ld::LanguageDetectRequest> request) const {
  const std::string& text = request.message.text;
  auto start = Clock::now();
  auto spans = language_support::detect_languages(text);
  auto elapsed = Clock::now() - start;
  conventions::print_line("Detect " + std::to_string(spans.size()) + " languages of " + std::to_string(text.size()) +
                          " characters in " + conventions::duration(elapsed) + "\n");
  ld::LanguageManyDetectReply reply;
  for (const auto& span : spans) {
    // A span's language is its name as a string ("Greek"), not the ISO 639-3 code that
    // `detect_language` answers ("ell"); bounds are narrowed to 32 bits.
    reply.languages.push_back(ld::Language{std::string(span.language.to_string()),
                                           static_cast<std::uint32_t>(span.start_index),
                                           static_cast<std::uint32_t>(span.end_index)});
  }
  reply.duration = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  reply.length = text.size();
  return rpc::Response<ld::LanguageManyDetectReply>{std::move(reply), {}};
}

}  // namespace nlp_tasks::language_detection_service
