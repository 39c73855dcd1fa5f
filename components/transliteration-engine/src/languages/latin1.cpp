/*
 * Builds the latin1 Transliterator with no pre-processor table, so passes come only from the
 * identity mapping and the two reverse-specific tables.
 */
#include "scriptshift/languages/latin1.hpp"

#include "pack.hpp"

namespace scriptshift::languages::latin1 {

transliterator::Transliterator into_transliterator(Latin1 pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            std::nullopt, detail::Table(REVERSE_SPECIFIC_MAPPING),
                            detail::Table(REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING));
}

}  // namespace scriptshift::languages::latin1
