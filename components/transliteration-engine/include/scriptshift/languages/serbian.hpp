#pragma once
// Serbian Cyrillic letters, with the Latin side in Serbian Latin letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::serbian {

inline constexpr std::string_view CODE = "sr";

inline constexpr std::array<transliterator::ConstPair, 54> MAPPING{{
    {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "g"}, {"д", "d"}, {"ђ", "đ"}, {"е", "e"}, {"ж", "ž"},
    {"з", "z"}, {"и", "i"}, {"ј", "j"}, {"к", "k"}, {"л", "l"}, {"м", "m"}, {"н", "n"}, {"о", "o"},
    {"п", "p"}, {"р", "r"}, {"с", "s"}, {"т", "t"}, {"ћ", "ć"}, {"у", "u"}, {"ф", "f"}, {"х", "h"},
    {"ц", "c"}, {"ч", "č"}, {"ш", "š"}, {"А", "A"}, {"Б", "B"}, {"В", "V"}, {"Г", "G"}, {"Д", "D"},
    {"Ђ", "Đ"}, {"Е", "E"}, {"Ж", "Ž"}, {"З", "Z"}, {"И", "I"}, {"Ј", "J"}, {"К", "K"}, {"Л", "L"},
    {"М", "M"}, {"Н", "N"}, {"О", "O"}, {"П", "P"}, {"Р", "R"}, {"С", "S"}, {"Т", "T"}, {"Ћ", "Ć"},
    {"У", "U"}, {"Ф", "F"}, {"Х", "H"}, {"Ц", "C"}, {"Ч", "Č"}, {"Ш", "Š"},
}};

inline constexpr std::array<transliterator::ConstPair, 6> PRE_PROCESSOR_MAPPING{{
    {"љ", "lj"}, {"њ", "nj"}, {"џ", "dž"}, {"Љ", "Lj"}, {"Њ", "Nj"}, {"Џ", "Dž"},
}};

struct Serbian {
  std::string name{"serbian"};
  std::string code{CODE};
  bool operator==(const Serbian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Serbian pack);

}  // namespace scriptshift::languages::serbian
