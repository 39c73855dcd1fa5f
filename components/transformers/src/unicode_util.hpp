#pragma once
// Small UTF-8 helpers shared by the tokenizers.
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace transformers::detail
