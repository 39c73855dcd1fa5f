#pragma once
// Russian Cyrillic letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::russian {

inline constexpr std::string_view CODE = "ru";

inline constexpr std::array<transliterator::ConstPair, 50> MAPPING{{
    {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "g"}, {"д", "d"}, {"е", "e"}, {"з", "z"}, {"и", "i"},
    {"й", "j"}, {"к", "k"}, {"л", "l"}, {"м", "m"}, {"н", "n"}, {"о", "o"}, {"п", "p"}, {"р", "r"},
    {"с", "s"}, {"т", "t"}, {"у", "u"}, {"ф", "f"}, {"х", "h"}, {"ц", "c"}, {"Ц", "C"}, {"ъ", "'"},
    {"ы", "y"}, {"ь", "'"}, {"А", "A"}, {"Б", "B"}, {"В", "V"}, {"Г", "G"}, {"Д", "D"}, {"Е", "E"},
    {"З", "Z"}, {"И", "I"}, {"Й", "J"}, {"К", "K"}, {"Л", "L"}, {"М", "M"}, {"Н", "N"}, {"О", "O"},
    {"П", "P"}, {"Р", "R"}, {"С", "S"}, {"Т", "T"}, {"У", "U"}, {"Ф", "F"}, {"Х", "H"}, {"Ъ", "'"},
    {"Ы", "Y"}, {"Ь", "'"},
}};

inline constexpr std::array<transliterator::ConstPair, 14> PRE_PROCESSOR_MAPPING{{
    {"ж", "zh"}, {"ц", "ts"}, {"ч", "ch"}, {"ш", "sh"}, {"щ", "sch"}, {"ю", "ju"}, {"я", "ja"},
    {"Ж", "Zh"}, {"Ц", "Ts"}, {"Ч", "Ch"}, {"Ш", "Sh"}, {"Щ", "Sch"}, {"Ю", "Ju"}, {"Я", "Ja"},
}};

inline constexpr std::array<transliterator::ConstPair, 8> REVERSE_SPECIFIC_MAPPING{{
    {"ё", "e"}, {"э", "e"}, {"Ё", "E"}, {"Э", "E"}, {"ъ", "'"}, {"ь", "'"}, {"Ъ", "'"}, {"Ь", "'"},
}};

struct Russian {
  std::string name{"russian"};
  std::string code{CODE};
  bool operator==(const Russian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Russian pack);

}  // namespace scriptshift::languages::russian
