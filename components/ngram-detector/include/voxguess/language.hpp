#pragma once
// The eight detector languages and their ISO 639-3 codes.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace voxguess {

class Alphabet;

struct ParseError {
  std::string message;
};

class IsoCode639_3 {
 public:
  // Alphabetical order.
  enum Value : std::uint8_t { DEU, ELL, ENG, FRA, ITA, RUS, SPA, UKR };
  constexpr IsoCode639_3(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  // "deu" … "ukr".
  std::string_view to_string() const;

 private:
  Value v_;
};

class Language {
 public:
  // The declaration order is the value order: it breaks ties (earlier wins)
  // and orders every table of the detector.
  enum Value : std::uint8_t { English, French, German, Greek, Italian, Russian, Spanish, Ukrainian };
  static constexpr std::size_t kCount = 8;

  constexpr Language(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }
  constexpr std::size_t index() const { return v_; }
  static constexpr Language from_index(std::size_t i) { return Language(static_cast<Value>(i)); }

  static class LanguageSet all();

  // Display form: "English".
  std::string_view to_string() const;
  // Form used inside model files: "ENGLISH".
  std::string_view serialized_name() const;
  // Lower-case directory name of the language's embedded models: "english".
  std::string directory_name() const;

  // The display name in any ASCII letter case.
  static runtime::Result<Language, ParseError> from_str(std::string_view text);
  // Exactly one of the eight serialized names, case-sensitively.
  static runtime::Result<Language, ParseError> from_serialized(std::string_view text);

  IsoCode639_3 to_iso_639_3() const;
  std::vector<Alphabet> alphabets() const;
  // Letters that no other detector language uses (upper and lower case).
  std::u32string_view unique_letters() const;

 private:
  Value v_;
};

inline IsoCode639_3 to_iso_639_3(Language language) { return language.to_iso_639_3(); }

// A set of languages that iterates in enumeration order.
class LanguageSet {
 public:
  constexpr LanguageSet() = default;
  LanguageSet(std::initializer_list<Language> languages) {
    for (Language l : languages) insert(l);
  }

  void insert(Language l) { bits_ |= bit(l); }
  void erase(Language l) { bits_ &= static_cast<std::uint8_t>(~bit(l)); }
  bool contains(Language l) const { return (bits_ & bit(l)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const { return static_cast<std::size_t>(__builtin_popcount(bits_)); }
  bool operator==(const LanguageSet&) const = default;

  class iterator {
   public:
    using value_type = Language;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::uint8_t bits, std::size_t i) : bits_(bits), i_(i) { skip(); }
    Language operator*() const { return Language::from_index(i_); }
    iterator& operator++() { ++i_; skip(); return *this; }
    iterator operator++(int) { iterator t = *this; ++*this; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    void skip() { while (i_ < Language::kCount && !(bits_ & (1u << i_))) ++i_; }
    std::uint8_t bits_ = 0;
    std::size_t i_ = Language::kCount;
  };
  iterator begin() const { return iterator(bits_, 0); }
  iterator end() const { return iterator(bits_, Language::kCount); }

 private:
  static std::uint8_t bit(Language l) { return static_cast<std::uint8_t>(1u << l.index()); }
  std::uint8_t bits_ = 0;
};

}  // namespace voxguess

template <>
struct std::hash<voxguess::Language> {
  std::size_t operator()(voxguess::Language l) const noexcept { return l.index(); }
};
