#pragma once
// Small UTF-8 and case helpers shared by the tokenizers.
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace transformers::detail {

// Decodes the code point at s[i] and advances i; malformed bytes give U+FFFD.
inline uint32_t next_cp(std::string_view s, std::size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<uint32_t>(c);
}

inline void append_cp(std::string& out, uint32_t cp) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), err);
  if (!err) out.append(buf, static_cast<std::size_t>(n));
}

// Lower case by the root locale's full mapping.
inline std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Canonical decomposition without the non-spacing marks.
inline std::string strip_accents(std::string_view s) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(st);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString d = nfd->normalize(u, st);
  std::string tmp;
  d.toUTF8String(tmp);
  std::string out;
  for (std::size_t i = 0; i < tmp.size();) {
    uint32_t c = next_cp(tmp, i);
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) append_cp(out, c);
  }
  return out;
}

}  // namespace transformers::detail
