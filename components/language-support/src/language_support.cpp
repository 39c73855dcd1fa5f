/*
 * Keeps one detector as a function-local static, which C++ builds exactly once even under
 * concurrent first calls; simple detection uses the detector's own languages as candidates.
 */
#include "language_support/language_support.hpp"

namespace language_support {

const voxguess::LanguageDetector& DETECTOR() {
  static const voxguess::LanguageDetector detector = voxguess::LanguageDetectorBuilder::from_all_languages().build();
  return detector;
}

std::optional<voxguess::Language> detect_language_simple(std::string_view text) {
  const auto& d = DETECTOR();
  return d.detect_language_from_languages(text, d.languages());
}

std::vector<voxguess::LanguageSpan> detect_languages(std::string_view text) {
  return DETECTOR().detect_multiple_languages_of(text);
}

}  // namespace language_support
