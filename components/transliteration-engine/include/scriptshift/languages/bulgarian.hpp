#pragma once
// Bulgarian Cyrillic letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::bulgarian {

inline constexpr std::string_view CODE = "bg";

inline constexpr std::array<transliterator::ConstPair, 42> MAPPING{{
    {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "g"}, {"д", "d"}, {"е", "e"}, {"з", "z"}, {"и", "i"},
    {"й", "y"}, {"к", "k"}, {"л", "l"}, {"м", "m"}, {"н", "n"}, {"о", "o"}, {"п", "p"}, {"р", "r"},
    {"с", "s"}, {"т", "t"}, {"у", "u"}, {"ф", "f"}, {"х", "h"}, {"А", "A"}, {"Б", "B"}, {"В", "V"},
    {"Г", "G"}, {"Д", "D"}, {"Е", "E"}, {"З", "Z"}, {"И", "I"}, {"Й", "Y"}, {"К", "K"}, {"Л", "L"},
    {"М", "M"}, {"Н", "N"}, {"О", "O"}, {"П", "P"}, {"Р", "R"}, {"С", "S"}, {"Т", "T"}, {"У", "U"},
    {"Ф", "F"}, {"Х", "H"},
}};

inline constexpr std::array<transliterator::ConstPair, 16> PRE_PROCESSOR_MAPPING{{
    {"ж", "zh"}, {"ц", "ts"}, {"ч", "ch"}, {"ш", "sh"}, {"щ", "sht"}, {"ю", "yu"}, {"я", "ya"},
    {"Ж", "Zh"}, {"Ц", "Ts"}, {"Ч", "Ch"}, {"Ш", "Sh"}, {"Щ", "Sht"}, {"Ю", "Yu"}, {"Я", "Ya"},
    {"Я", "Q"}, {"я", "q"},
}};

inline constexpr std::array<transliterator::ConstPair, 3> REVERSE_SPECIFIC_MAPPING{{
    {"ь", "y"}, {"ъ", "a"}, {"Ъ", "A"},
}};

struct Bulgarian {
  std::string name{"bulgarian"};
  std::string code{CODE};
  bool operator==(const Bulgarian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Bulgarian pack);

}  // namespace scriptshift::languages::bulgarian
