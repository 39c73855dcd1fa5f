#pragma once
// Cutting a text into lower-case words.
#include <string>
#include <string_view>
#include <vector>

namespace voxguess {

// Full Unicode lower-casing (final sigma included), then every match of
// LETTERS in order. Digits, punctuation, symbols and spaces separate words.
std::vector<std::string> split_text_into_words(std::string_view text);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t char_count(std::string_view utf8);

// Decodes the scalar value at text[pos] and advances pos; invalid bytes read as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& pos);

}  // namespace voxguess
