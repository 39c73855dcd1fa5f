#include <algorithm>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "voxguess/constant.hpp"
#include "voxguess/detector.hpp"
#include "voxguess/fatal.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

struct ByteRange {
  std::size_t start, end;
};

// The matches of a pattern as byte ranges of the UTF-8 text. The text is
// decoded here (not by ICU) so that every UTF-16 unit maps back to the exact
// bytes it came from, invalid bytes included.
std::vector<ByteRange> match_byte_ranges(const constant::Pattern& pattern, std::string_view text) {
  icu::UnicodeString units;
  std::vector<std::size_t> byte_of;  // UTF-16 index → byte offset, plus the end
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    char32_t c = next_char(text, pos);
    units.append(static_cast<UChar32>(c));
    byte_of.push_back(at);
    if (c > 0xFFFF) byte_of.push_back(at);
  }
  byte_of.push_back(text.size());

  std::vector<ByteRange> ranges;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(units, status));
  if (U_FAILURE(status)) fatal("cannot start the token matcher");
  while (m->find(status) && U_SUCCESS(status)) {
    int32_t s = m->start(status), e = m->end(status);
    ranges.push_back({byte_of[static_cast<std::size_t>(s)], byte_of[static_cast<std::size_t>(e)]});
  }
  return ranges;
}

}  // namespace

void merge_adjacent_results(std::vector<LanguageSpan>& spans, std::vector<std::size_t> positions) {
  std::sort(positions.begin(), positions.end());
  // From the largest down, so every position still names its original span.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    if (spans.size() <= 1) return;
    const std::size_t i = *it;
    if (i >= spans.size()) continue;
    if (i > 0) spans[i - 1].end_index = spans[i].end_index;
    else spans[1].start_index = spans[0].start_index;
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

std::vector<LanguageSpan> LanguageDetector::detect_multiple_languages_of(std::string_view text) const {
  std::vector<LanguageSpan> spans;
  if (text.empty()) return spans;
  const auto tokens = match_byte_ranges(*constant::TOKENS_WITHOUT_WHITESPACE, text);
  if (tokens.empty()) return spans;

  // Which languages occur: the whole text, then every token of five or more characters.
  LanguageSet found;
  if (auto l = detect_language_from_languages(text, languages_)) found.insert(*l);
  for (const ByteRange& t : tokens) {
    std::string_view token = text.substr(t.start, t.end - t.start);
    if (char_count(token) < 5) continue;
    if (auto l = detect_language_from_languages(token, languages_)) found.insert(*l);
  }
  if (found.size() == 1) {
    spans.push_back({0, char_count(text), tokens.size(), *found.begin()});
    return spans;
  }

  const auto padded = match_byte_ranges(*constant::TOKENS_WITH_OPTIONAL_WHITESPACE, text);
  std::size_t current_start = 0, current_end = 0, count = 0;
  std::optional<Language> current;
  for (std::size_t i = 0; i < padded.size(); ++i) {
    const ByteRange& t = padded[i];
    std::optional<Language> language = detect_language_from_languages(text.substr(t.start, t.end - t.start), found);
    if (i == 0) current = language;
    if (language && current && *language != *current) {
      spans.push_back({current_start, current_end, count, *current});
      current_start = current_end;
      current = language;
      count = 0;
    }
    ++count;
    if (i + 1 == padded.size() && current) spans.push_back({current_start, t.end, count, *current});
    current_end = t.end;
  }

  if (spans.size() >= 2) {
    std::vector<std::size_t> single;
    for (std::size_t i = 0; i < spans.size(); ++i)
      if (spans[i].token_count == 1) single.push_back(i);
    merge_adjacent_results(spans, single);
  }
  if (spans.size() >= 2) {
    std::vector<std::size_t> same;
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (spans[i].language == spans[i - 1].language) same.push_back(i);
    merge_adjacent_results(spans, same);
  }
  return spans;
}

}  // namespace voxguess
