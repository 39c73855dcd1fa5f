/*
 * Each pack's constant string views are copied into owned strings, and all six builder slots are
 * filled. A failed build prints the builder's error to stderr and aborts, so build_pack only ever
 * returns a Transliterator.
 */
#pragma once
// Turning a pack's constant tables into a Transliterator.
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "scriptshift/transliterator.hpp"

namespace scriptshift::languages::detail {

using Table = std::span<const transliterator::ConstPair>;

// Table order is kept pair by pair, because it fixes the order in which the passes later run.
inline transliterator::ReplacementTable copy_table(Table table) {
  transliterator::ReplacementTable out;
  out.reserve(table.size());
  for (const auto& [script, latin] : table) out.emplace_back(std::string(script), std::string(latin));
  return out;
}

// An absent table stays absent rather than becoming an empty table.
inline std::optional<transliterator::ReplacementTable> copy_table(std::optional<Table> table) {
  if (!table) return std::nullopt;
  return copy_table(*table);
}

// mapping is required. Each of the other three may be std::nullopt, and a std::array converts to
// Table implicitly.
inline transliterator::Transliterator build_pack(std::string name, std::string code, Table mapping,
                                                 std::optional<Table> pre_processor_mapping,
                                                 std::optional<Table> reverse_specific_mapping,
                                                 std::optional<Table> reverse_specific_pre_processor_mapping) {
  auto built = transliterator::TransliteratorBuilder()
                   .language(std::move(name))
                   .code(std::move(code))
                   .mapping(copy_table(mapping))
                   .pre_processor_mapping(copy_table(pre_processor_mapping))
                   .reverse_specific_mapping(copy_table(reverse_specific_mapping))
                   .reverse_specific_pre_processor_mapping(copy_table(reverse_specific_pre_processor_mapping))
                   .build();
  if (!built) {
    // Every slot is set above, so this is a programming error.
    std::fprintf(stderr, "language pack build failed: %s\n", built.error().to_string().c_str());
    std::abort();
  }
  // The built Transliterator is moved out, so its tables are not copied a second time.
  return std::move(built).value();
}

}  // namespace scriptshift::languages::detail
