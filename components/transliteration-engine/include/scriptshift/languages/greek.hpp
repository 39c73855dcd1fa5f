/*
 * Greek letters and Latin are mapped by three ordered tables that a Transliterator runs as one
 * replace pass per pair. Going to Latin, PRE_PROCESSOR_MAPPING runs first and then MAPPING. Going
 * from Latin, REVERSE_SPECIFIC_MAPPING runs first, then both other tables with their sides
 * swapped. The Greek struct only carries the name and code that into_transliterator passes on with
 * these tables.
 */
#pragma once
// Greek letters.
// The script sides are written in the pack's own letters throughout, also
// where a letter looks like a Latin one.
#include <array>
#include <string>
#include <string_view>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::greek {

inline constexpr std::string_view CODE = "el";

// Each pair here maps one letter. These passes run after the pre-processor in both directions, so
// they only see the letters the digraph passes left alone.
inline constexpr std::array<transliterator::ConstPair, 38> MAPPING{{
    {"α", "a"}, {"β", "v"}, {"γ", "g"}, {"δ", "d"}, {"ε", "e"}, {"ζ", "z"}, {"ι", "i"}, {"κ", "k"},
    {"λ", "l"}, {"μ", "m"}, {"ν", "n"}, {"ξ", "x"}, {"ο", "o"}, {"π", "p"}, {"ρ", "r"}, {"σ", "s"},
    {"τ", "t"}, {"υ", "y"}, {"φ", "f"}, {"Α", "A"}, {"Β", "V"}, {"Γ", "G"}, {"Δ", "D"}, {"Ε", "E"},
    {"Ζ", "Z"}, {"Ι", "I"}, {"Κ", "K"}, {"Λ", "L"}, {"Μ", "M"}, {"Ν", "N"}, {"Ξ", "X"}, {"Ο", "O"},
    {"Π", "P"}, {"Ρ", "R"}, {"Σ", "S"}, {"Τ", "T"}, {"Υ", "Y"}, {"Φ", "F"},
}};

// Digraphs come before MAPPING, so going to Latin μπ becomes b before μ and π can turn into m and
// p. Where a script side repeats, only its first pair fires going to Latin, because that pass
// takes every occurrence. Going from Latin, each Latin side maps back, so Ev, Ef, Ey and Eu all
// give Ευ.
inline constexpr std::array<transliterator::ConstPair, 39> PRE_PROCESSOR_MAPPING{{
    {"θ", "th"}, {"Θ", "Th"}, {"χ", "ch"}, {"Χ", "Ch"}, {"ψ", "ps"}, {"Ψ", "Ps"}, {"Γκ", "Gk"},
    {"γκ", "gk"}, {"γξ", "gx"}, {"γξ", "nx"}, {"Μπ", "B"}, {"Ευ", "Ev"}, {"Ευ", "Ef"}, {"Ευ", "Ey"},
    {"ευ", "ev"}, {"ευ", "ef"}, {"ευ", "ey"}, {"Ηυ", "Iv"}, {"Ηυ", "If"}, {"Ηυ", "Iy"},
    {"ηυ", "iv"}, {"ηυ", "if"}, {"ηυ", "iy"}, {"μπ", "b"}, {"Αυ", "Au"}, {"αυ", "au"}, {"Ευ", "Eu"},
    {"ευ", "eu"}, {"Ου", "Ou"}, {"ου", "ou"}, {"Ου", "Oy"}, {"ου", "oy"}, {"Υ", "U"}, {"υ", "u"},
    {"Υι", "Yi"}, {"υι", "yi"}, {"Οι", "Oi"}, {"οι", "oi"}, {"γγ", "ng"},
}};

// These pairs are used only from Latin, before every other pass. The letters are first flattened
// to Latin and then rewritten by the later passes, so ώ comes out as ο.
inline constexpr std::array<transliterator::ConstPair, 18> REVERSE_SPECIFIC_MAPPING{{
    {"ς", "s"}, {"ά", "a"}, {"έ", "e"}, {"ή", "i"}, {"ί", "i"}, {"ύ", "y"}, {"ό", "o"}, {"ώ", "o"},
    {"ϊ", "i"}, {"ϋ", "y"}, {"ΐ", "i"}, {"ΰ", "y"}, {"ω", "o"}, {"Ω", "O"}, {"η", "i"}, {"Η", "I"},
    {"ϵ", "e"}, {"ϱ", "r"},
}};

struct Greek {
  std::string name{"greek"};
  std::string code{CODE};
  bool operator==(const Greek&) const = default;
};

// Consumes the pack; its tables are copied in order.
transliterator::Transliterator into_transliterator(Greek pack);

}  // namespace scriptshift::languages::greek
