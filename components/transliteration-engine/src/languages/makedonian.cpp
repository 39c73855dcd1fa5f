/*
 * Builds the makedonian Transliterator from its mapping and pre-processor table only, and sets
 * both reverse-specific slots to explicit absence.
 */
#include "scriptshift/languages/makedonian.hpp"

#include "pack.hpp"

namespace scriptshift::languages::makedonian {

transliterator::Transliterator into_transliterator(Makedonian pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            detail::Table(PRE_PROCESSOR_MAPPING), std::nullopt,
                            std::nullopt);
}

}  // namespace scriptshift::languages::makedonian
