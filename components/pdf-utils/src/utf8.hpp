#pragma once
// Strict UTF-8 checks and the lossy repair used for MuPDF's C-string messages.
#include <cstddef>
#include <string>
#include <string_view>

namespace pdf_utils::detail {

// Length of the valid sequence starting at `i`, or 0 when the bytes there
// are not valid UTF-8; then `bad` is the length of the maximal invalid
// prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

bool is_valid_utf8(std::string_view s);

// Each maximal invalid subpart becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace pdf_utils::detail
