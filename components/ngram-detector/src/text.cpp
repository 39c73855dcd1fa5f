/*
 * Decodes UTF-8 one code point at a time, counts code points from their lead bytes alone, and
 * splits text into lower-cased words by running the shared letter pattern over an ICU copy of the
 * text.
 */
#include "voxguess/text.hpp"

#include <memory>

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "voxguess/constant.hpp"
#include "voxguess/fatal.hpp"

namespace voxguess {

char32_t next_char(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte fixes the sequence length. A continuation byte (0x80 to 0xBF) in lead position
  // gets length 0 and is treated as malformed.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  // A malformed or cut-off sequence advances one byte only, so a caller looping on pos still makes
  // progress.
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For "é" (C3 A9): 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  // A continuation byte never starts a character, so every other byte counts as one.
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> split_text_into_words(std::string_view text) {
  std::vector<std::string> words;
  if (text.empty()) return words;
  icu::UnicodeString lowered =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale gives the default full mapping, final sigma included.
  lowered.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m((*constant::LETTERS)->matcher(lowered, status));
  if (U_FAILURE(status)) fatal("cannot start the letter matcher");
  while (m->find(status) && U_SUCCESS(status)) {
    int32_t start = m->start(status);
    int32_t end = m->end(status);
    std::string word;
    lowered.tempSubStringBetween(start, end).toUTF8String(word);
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace voxguess
