#pragma once
// Scripts and their character sets (the Unicode Script property).
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "voxguess/language.hpp"
#include "voxguess/lazy.hpp"

namespace voxguess {

// A hash set of Unicode scalar values (open addressing, multiplicative hash).
class CharSet {
 public:
  CharSet() = default;
  // Every code point whose Script property is one of the given script names
  // ("Latin", "Han", …). An unknown name is a fatal internal error.
  static CharSet from_char_classes(const std::vector<std::string_view>& script_names);

  void insert(char32_t c);
  bool contains(char32_t c) const {
    if (slots_.empty()) return false;
    for (std::size_t i = slot_of(c);; i = (i + 1) & mask_) {
      char32_t s = slots_[i];
      if (s == c) return true;
      if (s == kEmpty) return false;
    }
  }
  std::size_t size() const { return size_; }

 private:
  // Never a scalar value, so it can mark a free slot.
  static constexpr char32_t kEmpty = 0xFFFFFFFFu;
  std::size_t slot_of(char32_t c) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(c) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();

  std::vector<char32_t> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

extern const Lazy<CharSet> ARABIC, ARMENIAN, BENGALI, CYRILLIC, DEVANAGARI, GEORGIAN,
    GREEK, GUJARATI, GURMUKHI, HAN, HANGUL, HEBREW, HIRAGANA, KATAKANA, LATIN, TAMIL, TELUGU, THAI;

class Alphabet {
 public:
  enum Value : std::uint8_t {
    Arabic, Armenian, Bengali, Cyrillic, Devanagari, Georgian, Greek, Gujarati, Gurmukhi,
    Han, Hangul, Hebrew, Hiragana, Katakana, Latin, Tamil, Telugu, Thai,
  };
  static constexpr std::size_t kCount = 18;

  constexpr Alphabet(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  static constexpr Alphabet from_index(std::size_t i) { return Alphabet(static_cast<Value>(i)); }
  static std::vector<Alphabet> all();

  // The Unicode script name ("Latin").
  std::string_view to_string() const;
  const CharSet& char_set() const;

  // True when every character of the UTF-8 text is in the set (also for "").
  bool matches(std::string_view text) const;
  bool matches_char(char32_t c) const { return char_set().contains(c); }

  // Alphabets that exactly one language of the whole enumeration uses.
  static std::map<Alphabet, Language> all_supporting_single_language();

 private:
  Value v_;
};

}  // namespace voxguess
