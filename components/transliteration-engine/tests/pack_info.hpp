/*
 * Gathers the eight language packs with their raw tables and a factory for each, so tests can loop
 * over every pack. It also keeps one built Transliterator per pack for lookup by name. Both lists
 * are function-local statics, built on first use and shared by every later caller.
 */
#pragma once
// The eight packs side by side, for tests that go over all of them.
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "scriptshift/languages.hpp"

namespace scriptshift::testing {

using Table = std::span<const transliterator::ConstPair>;

// The tables are spans over each pack's constant pairs, and std::nullopt marks a table the pack
// does not have. make returns a newly built Transliterator on every call.
struct PackInfo {
  std::string name;
  std::string code;
  Table mapping;
  std::optional<Table> pre_processor_mapping;
  std::optional<Table> reverse_specific_mapping;
  std::optional<Table> reverse_specific_pre_processor_mapping;
  std::function<Transliterator()> make;
};

inline const std::vector<PackInfo>& all_packs() {
  using namespace languages;
  // The order here matters: packs_test pairs these entries with its own expectation rows by index.
  static const std::vector<PackInfo> packs = {
      {"armenian", std::string(armenian::CODE), armenian::MAPPING, Table(armenian::PRE_PROCESSOR_MAPPING),
       Table(armenian::REVERSE_SPECIFIC_MAPPING), Table(armenian::REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING),
       [] { return Transliterator::from(armenian::Armenian{}); }},
      {"bulgarian", std::string(bulgarian::CODE), bulgarian::MAPPING, Table(bulgarian::PRE_PROCESSOR_MAPPING),
       Table(bulgarian::REVERSE_SPECIFIC_MAPPING), std::nullopt,
       [] { return Transliterator::from(bulgarian::Bulgarian{}); }},
      {"greek", std::string(greek::CODE), greek::MAPPING, Table(greek::PRE_PROCESSOR_MAPPING),
       Table(greek::REVERSE_SPECIFIC_MAPPING), std::nullopt, [] { return Transliterator::from(greek::Greek{}); }},
      {"latin1", std::string(latin1::CODE), latin1::MAPPING, std::nullopt, Table(latin1::REVERSE_SPECIFIC_MAPPING),
       Table(latin1::REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING), [] { return Transliterator::from(latin1::Latin1{}); }},
      {"makedonian", std::string(makedonian::CODE), makedonian::MAPPING, Table(makedonian::PRE_PROCESSOR_MAPPING),
       std::nullopt, std::nullopt, [] { return Transliterator::from(makedonian::Makedonian{}); }},
      {"russian", std::string(russian::CODE), russian::MAPPING, Table(russian::PRE_PROCESSOR_MAPPING),
       Table(russian::REVERSE_SPECIFIC_MAPPING), std::nullopt,
       [] { return Transliterator::from(russian::Russian{}); }},
      {"serbian", std::string(serbian::CODE), serbian::MAPPING, Table(serbian::PRE_PROCESSOR_MAPPING), std::nullopt,
       std::nullopt, [] { return Transliterator::from(serbian::Serbian{}); }},
      {"ukranian", std::string(ukranian::CODE), ukranian::MAPPING, Table(ukranian::PRE_PROCESSOR_MAPPING),
       Table(ukranian::REVERSE_SPECIFIC_MAPPING), std::nullopt,
       [] { return Transliterator::from(ukranian::Ukranian{}); }},
  };
  return packs;
}

inline const Transliterator& pack(const std::string& name) {
  // The built packs are made once, in all_packs order, on the first call. References returned from
  // here therefore stay valid for the rest of the program.
  static const std::vector<Transliterator> built = [] {
    std::vector<Transliterator> v;
    for (const auto& p : all_packs()) v.push_back(p.make());
    return v;
  }();
  // The lookup matches on the built Transliterator's language field and scans linearly. A name no
  // pack carries throws rather than returning a default.
  for (const auto& t : built)
    if (t.language == name) return t;
  throw std::runtime_error("no pack " + name);
}

}  // namespace scriptshift::testing
