#pragma once
// Macedonian Cyrillic letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::makedonian {

inline constexpr std::string_view CODE = "mk";

inline constexpr std::array<transliterator::ConstPair, 44> MAPPING{{
    {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "g"}, {"д", "d"}, {"е", "e"}, {"з", "z"}, {"и", "i"},
    {"ј", "j"}, {"к", "k"}, {"л", "l"}, {"м", "m"}, {"н", "n"}, {"о", "o"}, {"п", "p"}, {"р", "r"},
    {"с", "s"}, {"т", "t"}, {"у", "u"}, {"ф", "f"}, {"х", "h"}, {"ц", "c"}, {"А", "A"}, {"Б", "B"},
    {"В", "V"}, {"Г", "G"}, {"Д", "D"}, {"Е", "E"}, {"З", "Z"}, {"И", "I"}, {"Ј", "J"}, {"К", "K"},
    {"Л", "L"}, {"М", "M"}, {"Н", "N"}, {"О", "O"}, {"П", "P"}, {"Р", "R"}, {"С", "S"}, {"Т", "T"},
    {"У", "U"}, {"Ф", "F"}, {"Х", "H"}, {"Ц", "C"},
}};

inline constexpr std::array<transliterator::ConstPair, 18> PRE_PROCESSOR_MAPPING{{
    {"ѓ", "gj"}, {"ж", "zh"}, {"ѕ", "dz"}, {"љ", "lj"}, {"њ", "nj"}, {"ќ", "kj"}, {"ч", "ch"},
    {"џ", "dzh"}, {"ш", "sh"}, {"Ѓ", "Gj"}, {"Ж", "Zh"}, {"Ѕ", "Dz"}, {"Љ", "Lj"}, {"Њ", "Nj"},
    {"Ќ", "Kj"}, {"Ч", "Ch"}, {"Џ", "Dzh"}, {"Ш", "Sh"},
}};

struct Makedonian {
  std::string name{"makedonian"};
  std::string code{CODE};
  bool operator==(const Makedonian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Makedonian pack);

}  // namespace scriptshift::languages::makedonian
