/*
 * Plain and accented Latin letters are handled as a pack of their own. MAPPING maps every basic
 * letter to itself, so going to Latin returns the text unchanged. Going from Latin, the two
 * reverse-specific tables run first in their listed order and rewrite accented letters as plain
 * ones. The identity mapping then leaves those plain letters alone.
 */
#pragma once
// Accented Latin letters as a script of their own: Latin to this pack folds
// the accents away.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::latin1 {

inline constexpr std::string_view CODE = "l1";

// Each letter maps to itself, so char_map in plan.cpp records no entry for any of them. A Plan
// built from these pairs alone therefore has no steps and returns a copy of its input.
inline constexpr std::array<transliterator::ConstPair, 52> MAPPING{{
    {"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"f", "f"}, {"g", "g"}, {"h", "h"},
    {"i", "i"}, {"j", "j"}, {"k", "k"}, {"l", "l"}, {"m", "m"}, {"n", "n"}, {"o", "o"}, {"p", "p"},
    {"q", "q"}, {"r", "r"}, {"s", "s"}, {"t", "t"}, {"u", "u"}, {"v", "v"}, {"w", "w"}, {"x", "x"},
    {"y", "y"}, {"z", "z"}, {"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}, {"E", "E"}, {"F", "F"},
    {"G", "G"}, {"H", "H"}, {"I", "I"}, {"L", "L"}, {"J", "J"}, {"K", "K"}, {"M", "M"}, {"N", "N"},
    {"O", "O"}, {"P", "P"}, {"Q", "Q"}, {"R", "R"}, {"S", "S"}, {"T", "T"}, {"U", "U"}, {"V", "V"},
    {"W", "W"}, {"X", "X"}, {"Y", "Y"}, {"Z", "Z"},
}};

// Each accented letter here folds to one base letter, which keeps its case, so É becomes E.
inline constexpr std::array<transliterator::ConstPair, 46> REVERSE_SPECIFIC_MAPPING{{
    {"à", "a"}, {"À", "A"}, {"á", "a"}, {"Á", "A"}, {"â", "a"}, {"Â", "A"}, {"ã", "a"}, {"Ã", "A"},
    {"è", "e"}, {"È", "E"}, {"é", "e"}, {"É", "E"}, {"ê", "e"}, {"Ê", "E"}, {"ë", "e"}, {"Ë", "E"},
    {"ì", "i"}, {"Ì", "I"}, {"í", "i"}, {"Í", "I"}, {"î", "i"}, {"Î", "I"}, {"ï", "i"}, {"Ï", "I"},
    {"ð", "d"}, {"Ð", "D"}, {"ñ", "n"}, {"Ñ", "N"}, {"ò", "o"}, {"Ò", "O"}, {"ó", "o"}, {"Ó", "O"},
    {"ô", "o"}, {"Ô", "O"}, {"õ", "o"}, {"Õ", "O"}, {"ù", "u"}, {"Ù", "U"}, {"ú", "u"}, {"Ú", "U"},
    {"û", "u"}, {"Û", "U"}, {"ý", "y"}, {"Ý", "Y"}, {"ÿ", "y"}, {"Ÿ", "Y"},
}};

// These run after the table above and fold a letter to two Latin letters, so translit_reverse on
// Müller gives Mueller.
inline constexpr std::array<transliterator::ConstPair, 17> REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING{{
    {"å", "aa"}, {"Å", "Aa"}, {"ä", "ae"}, {"Ä", "Ae"}, {"æ", "ae"}, {"Æ", "Ae"}, {"Ç", "Ts"},
    {"ç", "ts"}, {"ö", "oe"}, {"Ö", "Oe"}, {"ø", "oe"}, {"Ø", "Oe"}, {"ü", "ue"}, {"Ü", "Ue"},
    {"þ", "th"}, {"Þ", "Th"}, {"ß", "ss"},
}};

struct Latin1 {
  std::string name{"latin1"};
  std::string code{CODE};
  bool operator==(const Latin1&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Latin1 pack);

}  // namespace scriptshift::languages::latin1
