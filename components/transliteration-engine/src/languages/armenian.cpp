/*
 * Builds the armenian pack's Transliterator from all four of its tables, each copied in order, so
 * all three optional slots hold a table.
 */
#include "scriptshift/languages/armenian.hpp"

#include "pack.hpp"

namespace scriptshift::languages::armenian {

transliterator::Transliterator into_transliterator(Armenian pack) {
  return detail::build_pack(std::move(pack.name), std::move(pack.code), MAPPING,
                            detail::Table(PRE_PROCESSOR_MAPPING), detail::Table(REVERSE_SPECIFIC_MAPPING),
                            detail::Table(REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING));
}

}  // namespace scriptshift::languages::armenian
