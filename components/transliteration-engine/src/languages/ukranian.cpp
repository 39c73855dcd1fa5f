/*
 * Builds the ukranian Transliterator from its mapping, pre-processor and reverse-specific tables,
 * and sets the last slot to explicit absence.
 */
#include "scriptshift/languages/ukranian.hpp"

#include "pack.hpp"

namespace scriptshift::languages::ukranian {

transliterator::Transliterator into_transliterator(Ukranian pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            detail::Table(PRE_PROCESSOR_MAPPING), detail::Table(REVERSE_SPECIFIC_MAPPING),
                            std::nullopt);
}

}  // namespace scriptshift::languages::ukranian
