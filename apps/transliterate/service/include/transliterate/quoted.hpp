#pragma once
#include <string>
#include <string_view>

namespace transliterate {

// A text as progress lines show it: between double quotes, with backslash,
// double quote, tab, CR, LF and NUL escaped, and characters that are not
// printable or are combining marks as \u{hex}.
std::string quoted(std::string_view text);

}  // namespace transliterate
