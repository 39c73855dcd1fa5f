/*
 * Pairs Armenian letters with Latin text in four constexpr tables. MAPPING holds one letter to one
 * Latin character. PRE_PROCESSOR_MAPPING holds pairs whose Latin side has several characters, or
 * whose script side has two letters. Two further tables hold reverse-specific pairs. The Armenian
 * value carries the name and the code "hy", and into_transliterator builds a Transliterator from
 * it.
 */
#pragma once
// Armenian letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::armenian {

inline constexpr std::string_view CODE = "hy";

inline constexpr std::array<transliterator::ConstPair, 47> MAPPING{{
    {"ա", "a"}, {"բ", "b"}, {"գ", "g"}, {"դ", "d"}, {"ե", "e"}, {"զ", "z"}, {"ի", "i"}, {"լ", "l"},
    {"խ", "x"}, {"կ", "k"}, {"հ", "h"}, {"մ", "m"}, {"յ", "j"}, {"ն", "n"}, {"պ", "p"}, {"ս", "s"},
    {"վ", "v"}, {"տ", "t"}, {"ր", "r"}, {"ց", "c"}, {"ք", "q"}, {"և", "&"}, {"օ", "o"}, {"ֆ", "f"},
    {"Ա", "A"}, {"Բ", "B"}, {"Գ", "G"}, {"Դ", "D"}, {"Ե", "E"}, {"Զ", "Z"}, {"Ի", "I"}, {"Լ", "L"},
    {"Խ", "X"}, {"Կ", "K"}, {"Հ", "H"}, {"Մ", "M"}, {"Յ", "J"}, {"Ն", "N"}, {"Պ", "P"}, {"Ս", "S"},
    {"Վ", "V"}, {"Տ", "T"}, {"Ր", "R"}, {"Ց", "C"}, {"Ք", "Q"}, {"Օ", "O"}, {"Ֆ", "F"},
}};

// In these pairs the Latin side has more than one character, for example "շ" and "sh". "ու" is the
// one pair with two Armenian letters.
inline constexpr std::array<transliterator::ConstPair, 28> PRE_PROCESSOR_MAPPING{{
    {"է", "e'"}, {"ը", "y"}, {"թ", "th"}, {"ժ", "jh"}, {"ծ", "ts"}, {"ձ", "dz"}, {"ղ", "gh"},
    {"ճ", "tch"}, {"շ", "sh"}, {"ու", "u"}, {"ո", "vo"}, {"չ", "ch"}, {"ջ", "dj"}, {"փ", "ph"},
    {"Է", "E'"}, {"Ը", "Y"}, {"Թ", "Th"}, {"Ժ", "Jh"}, {"Ծ", "Ts"}, {"Ձ", "Dz"}, {"Ղ", "Gh"},
    {"Ճ", "Tch"}, {"Շ", "Sh"}, {"Ու", "U"}, {"Ո", "Vo"}, {"Չ", "Ch"}, {"Ջ", "Dj"}, {"Փ", "Ph"},
}};

// "ռ" shares the Latin "r" with "ր" in MAPPING, and is kept in this separate reverse-specific
// table.
inline constexpr std::array<transliterator::ConstPair, 2> REVERSE_SPECIFIC_MAPPING{{
    {"ռ", "r"}, {"Ռ", "R"},
}};

// These two pairs repeat the "ու" entries of PRE_PROCESSOR_MAPPING.
inline constexpr std::array<transliterator::ConstPair, 2> REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING{{
    {"ու", "u"}, {"Ու", "U"},
}};

struct Armenian {
  std::string name{"armenian"};
  std::string code{CODE};
  // The defaulted equality compares name and code.
  bool operator==(const Armenian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Armenian pack);

}  // namespace scriptshift::languages::armenian
