/*
 * Tests the transliteration engine at three levels: the replace_all pass on its own, a small
 * fixture pack run in both directions through several entry points that must agree, and the
 * builder's checks on which slots are set. The fixture is rebuilt for each test, so no state is
 * shared between cases. In reverse=false cases, script text is written as Latin. In reverse=true
 * cases, Latin text is read back into the script.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptshift/passes.hpp"
#include "scriptshift/transliterator.hpp"

namespace {

using scriptshift::Transliterator;
using scriptshift::TransliteratorBuilder;
using scriptshift::TransliteratorBuilderError;
using scriptshift::transliterator::ReplacementTable;

// One replace_all call: `from` is searched for in `text` and replaced by `to`, and the result must
// equal `expected`.
struct ReplaceCase {
  std::string text, from, to, expected;
};

class ReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAll, LeftmostNonOverlappingAndNotRescanned) {
  const auto& c = GetParam();
  EXPECT_EQ(scriptshift::passes::replace_all(c.text, c.from, c.to), c.expected);
}

// For "aaa" with "aa"→"b", the match at 0 is replaced and the scan resumes at 2, so the lone "a"
// stays and the result is "ba". In "abab" each "ab" becomes "abab" once, giving eight characters,
// because inserted text is not searched. An empty `from` leaves the text unchanged. Matching is
// byte-wise and case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAll,
    ::testing::Values(ReplaceCase{"", "a", "b", ""}, ReplaceCase{"abc", "x", "y", "abc"},
                      ReplaceCase{"aaa", "aa", "b", "ba"},          // leftmost, no overlap
                      ReplaceCase{"aaaa", "aa", "b", "bb"},
                      ReplaceCase{"abab", "ab", "abab", "abababab"},  // output is not scanned again
                      ReplaceCase{"a", "a", "aa", "aa"},
                      ReplaceCase{"xyz", "xyz", "Q", "Q"},
                      ReplaceCase{"\xD0\xB0\xD0\xB0", "\xD0\xB0", "a", "aa"},
                      ReplaceCase{"e\xCC\x81 \xC3\xA9", "\xC3\xA9", "e", "e\xCC\x81 e"},  // no normalisation
                      ReplaceCase{"Aa", "a", "b", "Ab"},                                    // case-sensitive
                      ReplaceCase{"abc", "", "x", "abc"}));

// A small pack that shows each rule of the pass order on its own.
Transliterator fixture() {
  // value() assumes the build succeeds; all six slots are set, the last one explicitly to nullopt.
  return TransliteratorBuilder()
      .language("fixture")
      .code("fx")
      // "q" and "k" both read back to "к"; script to Latin the first wins.
      .mapping({{"к", "k"}, {"к", "q"}, {"ч", "c"}, {"х", "h"}, {"а", "a"}, {"ё", "o"}})
      // "ch" before "sch": Latin "sch" can never become "щ".
      .pre_processor_mapping(ReplacementTable{{"ч", "ch"}, {"щ", "sch"}})
      .reverse_specific_mapping(ReplacementTable{{"я", "a"}})
      .reverse_specific_pre_processor_mapping(std::nullopt)
      .build()
      .value();
}

// reverse=false runs script to Latin and reverse=true runs Latin to script, as the "к"→"k" and
// "kq"→"кк" cases show.
struct DirectionCase {
  std::string text;
  bool reverse;
  std::string expected;
};

class FixtureDirections : public ::testing::TestWithParam<DirectionCase> {};

// Three routes must give the same text: translit with the flag, the pass-by-pass runner, and the
// one-direction method that matches the flag.
TEST_P(FixtureDirections, FollowsPassOrder) {
  const auto& c = GetParam();
  auto t = fixture();
  EXPECT_EQ(t.translit(c.text, c.reverse), c.expected);
  EXPECT_EQ(scriptshift::passes::translit_by_passes(t, c.text, c.reverse), c.expected);
  if (c.reverse)
    EXPECT_EQ(t.translit_reverse(c.text), c.expected);
  else
    EXPECT_EQ(t.translit(c.text), c.expected);
}

// The reverse "sch" case applies the pre-processor pairs in table order, so "ch"→"ч" fires first
// and leaves "sч", and "щ" is never reached. The reverse "я" case rewrites it to "a" and then maps
// that "a" to "а". "Ch" gives "Cх" because only the lowercase "h" has a pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, FixtureDirections,
    ::testing::Values(
        DirectionCase{"", false, ""}, DirectionCase{"", true, ""},
        DirectionCase{"123 !?", false, "123 !?"}, DirectionCase{"123 !?", true, "123 !?"},
        DirectionCase{"к", false, "k"},         // first pair with the script side wins
        DirectionCase{"kq", true, "кк"},        // every Latin side still reads back
        DirectionCase{"sch", true, "sч"},       // no longest match: "ch" went first
        DirectionCase{"щ", false, "sch"},
        DirectionCase{"ch", true, "ч"},         // letter groups before letters
        DirectionCase{"я", true, "а"},          // flattened to "a", then written again
        DirectionCase{"я", false, "я"},         // reverse-specific tables are one-directional
        DirectionCase{"чх", false, "chh"},      // pre-processor pairs run first here too
        DirectionCase{"o", true, "ё"}, DirectionCase{"Ch", true, "Cх"}));

TEST(Transliterator, ScriptToLatinIgnoresReverseOnlyTables) {
  // Running a direction only ever looks at the tables it is made of.
  auto t = fixture();
  // The pass list for each direction is inspected directly, without running any text through it.
  auto forward = scriptshift::passes::direction_passes(t, false);
  auto reverse = scriptshift::passes::direction_passes(t, true);
  EXPECT_EQ(forward.size(), 8u);
  EXPECT_EQ(reverse.size(), 9u);
  EXPECT_EQ(reverse.front().first, "я");
}

struct BuilderCase {
  std::string name;
  // Bit 0 is language, bit 1 is code, bit 2 is mapping, and so on through bit 5. A slot set to
  // nullopt still counts as set.
  unsigned set_mask;  // bit i: slot i set, in field order
  // Empty means the build must succeed. Otherwise it names the slot the error must report.
  std::string missing;
};

class BuilderSlots : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(BuilderSlots, ReportsFirstUnsetSlot) {
  const auto& c = GetParam();
  TransliteratorBuilder b;
  if (c.set_mask & 1) b.language("x");
  if (c.set_mask & 2) b.code("x");
  if (c.set_mask & 4) b.mapping({{"а", "a"}});
  if (c.set_mask & 8) b.pre_processor_mapping(std::nullopt);
  if (c.set_mask & 16) b.reverse_specific_mapping(std::nullopt);
  if (c.set_mask & 32) b.reverse_specific_pre_processor_mapping(std::nullopt);
  auto built = b.build();
  if (c.missing.empty()) {
    EXPECT_TRUE(built.ok());
  } else {
    ASSERT_FALSE(built.ok());
    // The error must carry the UninitializedField kind and the slot's name, and its text form must
    // mention that name.
    EXPECT_EQ(built.error(),
              (TransliteratorBuilderError{TransliteratorBuilderError::Kind::UninitializedField, c.missing}));
    EXPECT_NE(built.error().to_string().find(c.missing), std::string::npos);
  }
}

// For 0b111011 every bit except bit 2 is set, so "mapping" is reported. LastOnly sets only bit 5
// and still gets "language", which shows the first unset slot in field order is the one named. The
// lambda turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(Cases, BuilderSlots,
                         ::testing::Values(BuilderCase{"Nothing", 0, "language"},
                                           BuilderCase{"AllButMapping", 0b111011, "mapping"},
                                           BuilderCase{"AllButCode", 0b111101, "code"},
                                           BuilderCase{"OnlyFirstThree", 0b000111, "pre_processor_mapping"},
                                           BuilderCase{"AllButReverse", 0b101111, "reverse_specific_mapping"},
                                           BuilderCase{"AllButLast", 0b011111,
                                                       "reverse_specific_pre_processor_mapping"},
                                           BuilderCase{"LastOnly", 0b100000, "language"},
                                           BuilderCase{"All", 0b111111, ""}),
                         [](const auto& info) { return info.param.name; });

// build() leaves the builder usable. A second call gives an equal Transliterator, and both handle
// "жа" through the pre-processor pair "ж"→"zh" and the mapping "а"→"a".
TEST(TransliteratorBuilder, BuildsTwiceTheSame) {
  TransliteratorBuilder b;
  b.language("x").code("y").mapping({{"а", "a"}}).pre_processor_mapping(ReplacementTable{{"ж", "zh"}});
  b.reverse_specific_mapping(ReplacementTable{}).reverse_specific_pre_processor_mapping(std::nullopt);
  auto first = b.build();
  auto second = b.build();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(first->translit("жа"), "zha");
  EXPECT_EQ(second->translit_reverse("zha"), "жа");
}

// An absent table and an empty table make Transliterators that compare unequal but give the same
// output in both directions.
TEST(TransliteratorBuilder, EmptyAndAbsentTablesBehaveAlike) {
  auto make = [](std::optional<ReplacementTable> pre) {
    return TransliteratorBuilder()
        .language("x")
        .code("x")
        .mapping({{"а", "a"}})
        .pre_processor_mapping(std::move(pre))
        .reverse_specific_mapping(std::nullopt)
        .reverse_specific_pre_processor_mapping(std::nullopt)
        .build()
        .value();
  };
  auto absent = make(std::nullopt);
  auto empty = make(ReplacementTable{});
  EXPECT_FALSE(absent == empty);  // the fields differ, the behaviour does not
  // The texts cover empty input, pure Latin, mixed script and Latin, and text with no pairs at
  // all.
  for (std::string text : {"", "a", "аa", "xyz"}) {
    EXPECT_EQ(absent.translit(text), empty.translit(text));
    EXPECT_EQ(absent.translit_reverse(text), empty.translit_reverse(text));
  }
}

}  // namespace
