#pragma once
// The ISO 639-3 code table carried by the program, sorted by code.
#include <span>
#include <string_view>

namespace host::language::detail {

struct Iso639Entry {
  std::string_view code;
  std::string_view name;
};

std::span<const Iso639Entry> iso639_3_table();

}  // namespace host::language::detail
