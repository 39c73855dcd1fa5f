#pragma once
// The process's one language detector and the two calls the services make.
#include <optional>
#include <string_view>
#include <vector>

#include "voxguess/detector.hpp"
#include "voxguess/language.hpp"

namespace language_support {

// All eight languages, no minimum relative distance, models loaded on
// demand. Built by the first caller; concurrent first callers wait for it.
const voxguess::LanguageDetector& DETECTOR();

std::optional<voxguess::Language> detect_language_simple(std::string_view text);
std::vector<voxguess::LanguageSpan> detect_languages(std::string_view text);

}  // namespace language_support
