#pragma once
#include <string_view>
#include <vector>

#include "host/error.hpp"
#include "runtime/result.hpp"

namespace host::language {

// A language of the ISO 639-3 table; both texts point into the table.
struct Language {
  std::string_view name;
  std::string_view code;

  // The language of an ISO 639-3 code (exact, case-sensitive match).
  static runtime::Result<Language, HostError> try_from(std::string_view code);

  friend bool operator==(const Language&, const Language&) = default;
};

// The languages one service supports, in the order it lists them.
struct LanguageSupport {
  std::vector<Language> languages;

  // The language of `code`, only when this list holds it.
  runtime::Result<Language, HostError> try_from_code(std::string_view code) const;
};

}  // namespace host::language
