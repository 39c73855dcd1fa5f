#pragma once
// How the services write their progress lines: texts in quoted form,
// durations in the short unit notation, one whole line per write.
#include <chrono>
#include <string>
#include <string_view>

namespace conventions {

// The text between double quotes; backslash, double quote, tab, CR, LF and
// NUL escaped; characters that are not printable or that are combining marks
// as \u{hex}.
std::string quoted(std::string_view text);

// The largest unit that fits (s, ms, µs, ns), with the rest as decimals down
// to the nanosecond and trailing zeros dropped: "2s", "1.5s", "12.000301ms".
std::string duration(std::chrono::nanoseconds elapsed);

// Writes `line` (which ends in a newline) to standard output in one piece,
// so lines of concurrent requests never mix.
void print_line(std::string_view line);

}  // namespace conventions
