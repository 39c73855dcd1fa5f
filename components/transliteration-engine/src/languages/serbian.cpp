/*
 * Builds the serbian Transliterator from its mapping and pre-processor table only, and sets both
 * reverse-specific slots to explicit absence.
 */
#include "scriptshift/languages/serbian.hpp"

#include "pack.hpp"

namespace scriptshift::languages::serbian {

transliterator::Transliterator into_transliterator(Serbian pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            detail::Table(PRE_PROCESSOR_MAPPING), std::nullopt,
                            std::nullopt);
}

}  // namespace scriptshift::languages::serbian
