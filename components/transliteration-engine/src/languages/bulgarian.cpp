/*
 * Builds the bulgarian Transliterator from its mapping, pre-processor and reverse-specific tables,
 * and sets the last slot to explicit absence.
 */
#include "scriptshift/languages/bulgarian.hpp"

#include "pack.hpp"

namespace scriptshift::languages::bulgarian {

transliterator::Transliterator into_transliterator(Bulgarian pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            detail::Table(PRE_PROCESSOR_MAPPING), detail::Table(REVERSE_SPECIFIC_MAPPING),
                            std::nullopt);
}

}  // namespace scriptshift::languages::bulgarian
