#pragma once
// A service's language table, built once on first use (safe under
// concurrent first use) and read without locks afterwards.
#include "host/language.hpp"

namespace nlp {

struct LazyLanguageSupport {
  const host::language::LanguageSupport& (*build)();

  const host::language::LanguageSupport& get() const { return build(); }
  const host::language::LanguageSupport& operator*() const { return build(); }
  const host::language::LanguageSupport* operator->() const { return &build(); }
};

}  // namespace nlp
