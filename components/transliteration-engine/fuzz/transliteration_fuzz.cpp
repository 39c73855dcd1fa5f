// Every pack in both directions on any bytes: the folded scans inside
// Transliterator must agree byte for byte with the plain passes, and valid
// UTF-8 must stay valid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "scriptshift/languages.hpp"
#include "scriptshift/passes.hpp"

namespace {

using scriptshift::transliterator::Transliterator;

// The list is built once on the first call and shared by every later fuzz input.
const std::vector<Transliterator>& packs() {
  namespace l = scriptshift::languages;
  static const std::vector<Transliterator> all = {
      Transliterator::from(l::armenian::Armenian{}), Transliterator::from(l::bulgarian::Bulgarian{}),
      Transliterator::from(l::greek::Greek{}),       Transliterator::from(l::latin1::Latin1{}),
      Transliterator::from(l::makedonian::Makedonian{}), Transliterator::from(l::russian::Russian{}),
      Transliterator::from(l::serbian::Serbian{}),   Transliterator::from(l::ukranian::Ukranian{}),
  };
  return all;
}

// Takes the sequence length from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
// 11110xxx is 4. Anything else, including a stray continuation byte, is invalid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: 0x7F >> 2 = 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, code points above U+10FFFF and surrogates. For example, C0 80
    // decodes to 0 in two bytes, which is below 0x80, so it is rejected.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

// Runs every pack in both directions on each input and aborts on the first mismatch, after
// printing the pack and the direction. Output validity is only required when the input was valid
// UTF-8, since any bytes may come in.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool utf8 = valid_utf8(text);
  for (const auto& pack : packs()) {
    for (bool reverse : {false, true}) {
      std::string fast = pack.translit(text, reverse);
      std::string plain = scriptshift::passes::translit_by_passes(pack, text, reverse);
      if (fast != plain) {
        std::fprintf(stderr, "transliteration_fuzz: %s %s: the folded scans differ from the passes\n",
                     pack.language.c_str(), reverse ? "from Latin" : "to Latin");
        std::abort();
      }
      if (utf8 && !valid_utf8(fast)) {
        std::fprintf(stderr, "transliteration_fuzz: %s: valid UTF-8 in, invalid out\n", pack.language.c_str());
        std::abort();
      }
    }
  }
  return 0;
}
