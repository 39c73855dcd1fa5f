#pragma once
#include <string>
#include <string_view>

namespace text_extract_service::detail {

// `text` between double quotes with backslash, quote, tab, CR, LF and NUL
// escaped, and every non-printable character or combining mark written as
// \u{hex}. Bytes that are not UTF-8 show as U+FFFD.
std::string quoted_form(std::string_view text);

}  // namespace text_extract_service::detail
