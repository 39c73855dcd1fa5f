/*
 * Checks the JSON written for the two record types and the conversion of a message row into a
 * Translit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transliterate/records.hpp"

namespace {

using nlohmann::json;

TEST(TransliterateRecords, ObjectsCarryTheirKeysInByteOrder) {
  struct Case {
    // Each record turns into json through the to_json overloads, found by argument-dependent
    // lookup.
    json value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {transliterate::Language{"Greek", "el"}, R"({"code":"el","language":"Greek"})"},
      {transliterate::Transliteration{"Russian", "ru", "привет"},
       R"({"code":"ru","language":"Russian","text":"привет"})"},
      // Empty strings are still written: no key is ever left out.
      {transliterate::Transliteration{"", "", ""}, R"({"code":"","language":"","text":""})"},
  };
  // dump() with no indent gives compact text with no spaces, and the keys in sorted byte order.
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.expected);
}

TEST(TransliterateRecords, RowFromMessageKeepsOrderAndCount) {
  pb::transliterate::TranslitRow row;
  row.original = "a";
  // The repeated Russian entry checks that duplicates are kept, not merged.
  row.transliterations = {{"Russian", "ru", "а"}, {"Greek", "el", "α"}, {"Russian", "ru", ""}};
  const auto out = transliterate::Translit::from(row);
  EXPECT_EQ(out.original, "a");
  const std::vector<transliterate::Transliteration> expected = {
      {"Russian", "ru", "а"}, {"Greek", "el", "α"}, {"Russian", "ru", ""}};
  EXPECT_EQ(out.transliterations, expected);

  // A default row has no entries, so the result has none either.
  EXPECT_TRUE(transliterate::Translit::from({}).transliterations.empty());
}

}  // namespace
