#pragma once
#include <string>
#include <string_view>

namespace fetchstash {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string hash_str(std::string_view text);

namespace utils {
using fetchstash::hash_str;
// Six random characters from A-Z, a-z, 0-9 drawn from a per-thread generator.
std::string random_suffix(std::size_t n = 6);
bool is_valid_utf8(std::string_view text);
// The text with the user-info ("user:password@") of a URL's authority taken
// out, so that credentials in an address never reach a file or a message;
// text that is no URL comes back unchanged.
std::string without_userinfo(std::string_view text);
}  // namespace utils

}  // namespace fetchstash
