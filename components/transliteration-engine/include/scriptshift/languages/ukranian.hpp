#pragma once
// Ukrainian Cyrillic letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::ukranian {

inline constexpr std::string_view CODE = "uk";

inline constexpr std::array<transliterator::ConstPair, 46> MAPPING{{
    {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "h"}, {"ґ", "g"}, {"д", "d"}, {"е", "e"}, {"з", "z"},
    {"и", "y"}, {"і", "i"}, {"й", "j"}, {"к", "k"}, {"л", "l"}, {"м", "m"}, {"н", "n"}, {"о", "o"},
    {"п", "p"}, {"р", "r"}, {"с", "s"}, {"т", "t"}, {"у", "u"}, {"ф", "f"}, {"ь", "'"}, {"А", "A"},
    {"Б", "B"}, {"В", "V"}, {"Г", "H"}, {"Ґ", "G"}, {"Д", "D"}, {"Е", "E"}, {"З", "Z"}, {"И", "Y"},
    {"І", "I"}, {"Й", "J"}, {"К", "K"}, {"Л", "L"}, {"М", "M"}, {"Н", "N"}, {"О", "O"}, {"П", "P"},
    {"Р", "R"}, {"С", "S"}, {"Т", "T"}, {"У", "U"}, {"Ф", "F"}, {"Ь", "'"},
}};

inline constexpr std::array<transliterator::ConstPair, 20> PRE_PROCESSOR_MAPPING{{
    {"є", "ye"}, {"ж", "zh"}, {"ї", "yi"}, {"х", "kh"}, {"ц", "ts"}, {"ч", "ch"}, {"ш", "sh"},
    {"щ", "shch"}, {"ю", "ju"}, {"я", "ja"}, {"Є", "Ye"}, {"Ж", "Zh"}, {"Ї", "Yi"}, {"Х", "Kh"},
    {"Ц", "Ts"}, {"Ч", "Ch"}, {"Ш", "Sh"}, {"Щ", "Shch"}, {"Ю", "Ju"}, {"Я", "Ja"},
}};

inline constexpr std::array<transliterator::ConstPair, 2> REVERSE_SPECIFIC_MAPPING{{
    {"ь", "'"}, {"Ь", "'"},
}};

struct Ukranian {
  std::string name{"ukranian"};
  std::string code{CODE};
  bool operator==(const Ukranian&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Ukranian pack);

}  // namespace scriptshift::languages::ukranian
