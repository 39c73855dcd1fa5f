#include "host/language.hpp"

#include <algorithm>
#include <string>

#include "host/iso639_table.hpp"

namespace host::language {

namespace {

const detail::Iso639Entry* lookup(std::string_view code) {
  if (code.size() != 3) return nullptr;
  auto table = detail::iso639_3_table();
  auto it = std::lower_bound(table.begin(), table.end(), code,
                             [](const detail::Iso639Entry& e, std::string_view c) { return e.code < c; });
  if (it == table.end() || it->code != code) return nullptr;
  return &*it;
}

HostError conversion_failed(std::string_view code) {
  return HostError::language("converting to language from iso 639-3 code " + std::string(code) + " failed");
}

}  // namespace

runtime::Result<Language, HostError> Language::try_from(std::string_view code) {
  const auto* e = lookup(code);
  if (!e) return runtime::err(conversion_failed(code));
  return Language{e->name, e->code};
}

runtime::Result<Language, HostError> LanguageSupport::try_from_code(std::string_view code) const {
  auto lang = Language::try_from(code);
  if (!lang) return lang;
  for (const auto& l : languages) {
    if (l == *lang) return l;
  }
  return runtime::err(
      HostError::language("iso 639-3 code " + std::string(code) + " not a supported language"));
}

}  // namespace host::language
