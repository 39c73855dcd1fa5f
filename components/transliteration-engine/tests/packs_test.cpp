/*
 * Checks each of the eight packs from several sides: table sizes and pass counts per direction,
 * that building copies every pair in order, and that every table side stays within its script's
 * code points. It also checks look-alike characters at fixed table positions, and expected outputs
 * for sample texts in both directions from both the compiled Transliterator and the plain pass
 * runner. Finally, it checks that text no table names comes back unchanged and that building packs
 * on several threads gives equal results.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pack_info.hpp"
#include "scriptshift/passes.hpp"

namespace {

using scriptshift::Transliterator;
using scriptshift::testing::all_packs;
using scriptshift::testing::PackInfo;
using scriptshift::testing::Table;

// Decodes UTF-8 by reading the sequence length from the lead byte and folding in six bits from
// each continuation byte. For "ж" (D0 B6): n is 2, the lead keeps 0x10, and (0x10 << 6) | 0x36
// gives U+0436.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // 0x7F >> n keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// A size is only checked when its has_ flag is set, so a size of 0 there just means there is no
// table. The last two fields are the expected lengths of direction_passes.
struct SizeCase {
  std::string name, code;
  std::size_t mapping, pre, reverse_specific, reverse_specific_pre;  // 0: no table
  bool has_pre, has_reverse_specific, has_reverse_specific_pre;
  std::size_t to_latin_passes, from_latin_passes;
};

// Rows follow all_packs order. The pass counts agree with the table sizes: to Latin is mapping
// plus pre-processor (armenian 47 + 28 = 75), and from Latin adds both reverse-specific tables (75
// + 2 + 2 = 79; latin1 52 + 46 + 17 = 115).
const std::vector<SizeCase> kSizes = {
    {"armenian", "hy", 47, 28, 2, 2, true, true, true, 75, 79},
    {"bulgarian", "bg", 42, 16, 3, 0, true, true, false, 58, 61},
    {"greek", "el", 38, 39, 18, 0, true, true, false, 77, 95},
    {"latin1", "l1", 52, 0, 46, 17, false, true, true, 52, 115},
    {"makedonian", "mk", 44, 18, 0, 0, true, false, false, 62, 62},
    {"russian", "ru", 50, 14, 8, 0, true, true, false, 64, 72},
    {"serbian", "sr", 54, 6, 0, 0, true, false, false, 60, 60},
    {"ukranian", "uk", 46, 20, 2, 0, true, true, false, 66, 68},
};

TEST(Packs, TableSizesAndPassCountsPerDirection) {
  // This is an ASSERT, not an EXPECT, because the loop below pairs the two lists by index.
  ASSERT_EQ(all_packs().size(), kSizes.size());
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const auto& want = kSizes[i];
    const PackInfo& info = all_packs()[i];
    SCOPED_TRACE(want.name);
    Transliterator t = info.make();
    EXPECT_EQ(t.language, want.name);
    EXPECT_EQ(t.code, want.code);
    EXPECT_EQ(t.mapping.size(), want.mapping);
    // The presence checks are ASSERTs because the size checks below dereference these optionals.
    ASSERT_EQ(t.pre_processor_mapping.has_value(), want.has_pre);
    ASSERT_EQ(t.reverse_specific_mapping.has_value(), want.has_reverse_specific);
    ASSERT_EQ(t.reverse_specific_pre_processor_mapping.has_value(), want.has_reverse_specific_pre);
    if (want.has_pre) {
      EXPECT_EQ(t.pre_processor_mapping->size(), want.pre);
    }
    if (want.has_reverse_specific) {
      EXPECT_EQ(t.reverse_specific_mapping->size(), want.reverse_specific);
    }
    if (want.has_reverse_specific_pre) {
      EXPECT_EQ(t.reverse_specific_pre_processor_mapping->size(), want.reverse_specific_pre);
    }
    EXPECT_EQ(scriptshift::passes::direction_passes(t, false).size(), want.to_latin_passes);
    EXPECT_EQ(scriptshift::passes::direction_passes(t, true).size(), want.from_latin_passes);
  }
}

TEST(Packs, ConversionCopiesEveryPairInOrder) {
  for (const auto& info : all_packs()) {
    SCOPED_TRACE(info.name);
    Transliterator t = info.make();
    // Compares pair by pair, so a reordered table fails at the first differing index even when the
    // sizes match.
    auto same = [](const scriptshift::transliterator::ReplacementTable& got, Table want) {
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second, want[i].second) << i;
      }
    };
    same(t.mapping, info.mapping);
    if (info.pre_processor_mapping) same(*t.pre_processor_mapping, *info.pre_processor_mapping);
    if (info.reverse_specific_mapping) same(*t.reverse_specific_mapping, *info.reverse_specific_mapping);
    if (info.reverse_specific_pre_processor_mapping)
      same(*t.reverse_specific_pre_processor_mapping, *info.reverse_specific_pre_processor_mapping);
    // Two separate builds must compare equal, which only uses the fields checked by operator==.
    EXPECT_EQ(t, info.make());
  }
}

// Where each pack's script sides may come from, by code point. The Cyrillic
// packs must not hold a Latin look-alike, and the Latin sides must not hold a
// Cyrillic or Greek one.
struct ScriptRange {
  std::string pack;
  char32_t lo, hi;
};

// Accepts apostrophe, ampersand and ASCII letters for every pack. Only serbian also allows its ten
// accented Latin letters.
bool latin_side_ok(const std::string& pack, char32_t cp) {
  if (cp == '\'' || cp == '&') return true;
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) return true;
  if (pack == "serbian") {
    for (char32_t c : {U'đ', U'Đ', U'ž', U'Ž', U'ć', U'Ć', U'č', U'Č', U'š', U'Š'})
      if (cp == c) return true;
  }
  return false;
}

TEST(Packs, EverySideIsInItsOwnScript) {
  // latin1 has no entry here and is handled separately below.
  const std::vector<ScriptRange> ranges = {
      {"armenian", 0x0531, 0x058A}, {"bulgarian", 0x0400, 0x04FF}, {"greek", 0x0370, 0x03FF},
      {"makedonian", 0x0400, 0x04FF}, {"russian", 0x0400, 0x04FF}, {"serbian", 0x0400, 0x04FF},
      {"ukranian", 0x0400, 0x04FF},
  };
  for (const auto& info : all_packs()) {
    SCOPED_TRACE(info.name);
    std::vector<Table> tables = {info.mapping};
    if (info.pre_processor_mapping) tables.push_back(*info.pre_processor_mapping);
    if (info.reverse_specific_mapping) tables.push_back(*info.reverse_specific_mapping);
    if (info.reverse_specific_pre_processor_mapping) tables.push_back(*info.reverse_specific_pre_processor_mapping);
    for (std::size_t ti = 0; ti < tables.size(); ++ti) {
      for (const auto& [script, latin] : tables[ti]) {
        ASSERT_FALSE(script.empty());
        ASSERT_FALSE(latin.empty());
        for (char32_t cp : code_points(latin))
          EXPECT_TRUE(latin_side_ok(info.name, cp)) << latin << " U+" << std::hex << uint32_t(cp);
        for (char32_t cp : code_points(script)) {
          if (info.name == "latin1") {
            // The accepted block 0xC0 to 0xFF excludes 0xD7 and 0xF7, the multiplication and
            // division signs, and Ÿ at U+0178 is added outside the block. Since latin1 has no
            // pre-processor table, ti 1 and 2 are its two reverse-specific tables.
            bool accented = (cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7) || cp == 0x178;
            bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
            // The identity table holds the ASCII letters, the other two only accented ones.
            EXPECT_TRUE(ti == 0 ? ascii_letter : accented) << script;
            continue;
          }
          bool in_range = false;
          for (const auto& r : ranges)
            if (r.pack == info.name) in_range = cp >= r.lo && cp <= r.hi;
          EXPECT_TRUE(in_range) << script << " U+" << std::hex << uint32_t(cp);
        }
      }
    }
  }
}

// These checks read fixed indices into the tables, so reordering or inserting pairs in them means
// updating the positions here.
TEST(Packs, CodePointsThatLookAlike) {
  using namespace scriptshift::languages;
  // Two code points each, not the single-letter look-alikes.
  EXPECT_EQ(code_points(armenian::PRE_PROCESSOR_MAPPING[9].first), (std::vector<char32_t>{0x0578, 0x0582}));
  EXPECT_EQ(code_points(armenian::PRE_PROCESSOR_MAPPING[23].first), (std::vector<char32_t>{0x0548, 0x0582}));
  EXPECT_EQ(code_points(armenian::REVERSE_SPECIFIC_PRE_PROCESSOR_MAPPING[0].first),
            (std::vector<char32_t>{0x0578, 0x0582}));
  EXPECT_EQ(code_points(armenian::MAPPING[21].first), std::vector<char32_t>{0x0587});  // և
  const std::vector<char32_t> greek_reverse = {0x03C2, 0x03AC, 0x03AD, 0x03AE, 0x03AF, 0x03CD,
                                               0x03CC, 0x03CE, 0x03CA, 0x03CB, 0x0390, 0x03B0,
                                               0x03C9, 0x03A9, 0x03B7, 0x0397, 0x03F5, 0x03F1};
  ASSERT_EQ(greek::REVERSE_SPECIFIC_MAPPING.size(), greek_reverse.size());
  for (std::size_t i = 0; i < greek_reverse.size(); ++i)
    EXPECT_EQ(code_points(greek::REVERSE_SPECIFIC_MAPPING[i].first), std::vector<char32_t>{greek_reverse[i]}) << i;
  EXPECT_EQ(code_points(latin1::REVERSE_SPECIFIC_MAPPING[45].first), std::vector<char32_t>{0x0178});
  // Serbian and Macedonian "ј" is Cyrillic U+0458, not Latin "j".
  EXPECT_EQ(code_points(serbian::MAPPING[10].first), std::vector<char32_t>{0x0458});
  EXPECT_EQ(code_points(makedonian::MAPPING[8].first), std::vector<char32_t>{0x0458});
}

// One expected output for a pack, a direction and an input text.
struct Case {
  std::string pack;
  bool reverse;  // true: Latin to the pack's letters
  std::string text, expected;
};

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) {
  // Builds test names such as "russian_from_latin_0". The index counts within one instantiation,
  // and each instantiation's prefix keeps names unique across them.
  return info.param.pack + (info.param.reverse ? "_from_latin_" : "_to_latin_") + std::to_string(info.index);
}

class PackResults : public ::testing::TestWithParam<Case> {};

TEST_P(PackResults, Match) {
  const auto& c = GetParam();
  const auto& t = scriptshift::testing::pack(c.pack);
  // Both the compiled plans and the plain pass runner must give the same expected text. A wrong
  // expectation therefore fails twice, while a difference between the two paths fails once.
  EXPECT_EQ(t.translit(c.text, c.reverse), c.expected);
  EXPECT_EQ(scriptshift::passes::translit_by_passes(t, c.text, c.reverse), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, PackResults,
    ::testing::Values(
        Case{"russian", true, "Zhuk", "Жук"}, Case{"russian", true, "ZHUK", "ЗХУК"},  // case-sensitive
        Case{"greek", false, "γγγ", "ngg"},                                         // leftmost, no overlap
        Case{"russian", true, "sch", "сч"}, Case{"russian", true, "shchi", "шчи"},
        Case{"russian", true, "Sch", "Сч"},  //
        Case{"greek", false, "Ευ", "Ev"}, Case{"greek", true, "Ev", "Ευ"}, Case{"greek", true, "Ef", "Ευ"},
        Case{"greek", true, "Ey", "Ευ"}, Case{"greek", true, "Eu", "Ευ"},
        Case{"russian", true, "ёлка", "елка"}, Case{"russian", false, "ёлка", "ёlka"},
        Case{"russian", false, "Эта ёлка", "Эta ёlka"}, Case{"greek", false, "ψυχή", "psuchή"},
        Case{"ukranian", true, "shch", "шч"}, Case{"makedonian", true, "dzh", "дж"},
        Case{"bulgarian", true, "sht", "шт"}, Case{"russian", true, "zh", "ж"},
        Case{"russian", false, "ж", "zh"}, Case{"armenian", true, "Ռ", "Ր"}),
    PrintCase);

INSTANTIATE_TEST_SUITE_P(
    Packs, PackResults,
    ::testing::Values(
        Case{"russian", true, "Moskva", "Москва"}, Case{"russian", false, "Москва", "Moskva"},
        Case{"russian", true, "Shchuka", "Шчука"}, Case{"russian", false, "Щука", "Schuka"},
        Case{"russian", false, "ъьЪЬ", "''''"}, Case{"russian", true, "'", "ъ"},
        Case{"russian", true, "Эхо", "Ехо"},
        Case{"ukranian", false, "Київ", "Kyyiv"}, Case{"ukranian", true, "Kyiv", "Кїв"},
        Case{"ukranian", true, "Kharkiv", "Харків"}, Case{"ukranian", false, "Харків", "Kharkiv"},
        Case{"ukranian", false, "ьЬ", "''"}, Case{"ukranian", true, "'", "ь"},
        Case{"serbian", true, "Đorđe Džaja", "Ђорђе Џаја"}, Case{"serbian", false, "Ђорђе Џаја", "Đorđe Džaja"},
        Case{"serbian", true, "Ljubljana", "Љубљана"},
        Case{"makedonian", true, "kj", "ќ"}, Case{"makedonian", true, "Kj", "Ќ"},
        Case{"makedonian", false, "Скопје", "Skopje"}, Case{"makedonian", true, "Skopje", "Скопје"},
        Case{"bulgarian", false, "България", "Bъlgariya"}, Case{"bulgarian", true, "Sofiya", "София"},
        Case{"bulgarian", false, "София", "Sofiya"}, Case{"bulgarian", true, "q", "я"},
        Case{"bulgarian", true, "Q", "Я"}, Case{"bulgarian", false, "Я", "Ya"},
        Case{"bulgarian", true, "ъ", "а"},
        Case{"greek", false, "Αθήνα", "Athήna"}, Case{"greek", true, "Athina", "Αθινα"},
        Case{"greek", true, "privet", "πρηυετ"}, Case{"greek", false, "μπ", "b"}, Case{"greek", true, "b", "μπ"},
        Case{"greek", true, "B", "Μπ"}, Case{"greek", true, "Ω", "Ο"}, Case{"greek", true, "Η", "Ι"},
        Case{"greek", true, "ως", "οσ"}, Case{"greek", false, "γξ", "gx"}, Case{"greek", true, "nx", "γξ"},
        Case{"armenian", true, "Yerevan", "Ըերեվան"}, Case{"armenian", false, "Ռուբեն", "Ռuben"},
        Case{"armenian", false, "և", "&"}, Case{"armenian", true, "&", "և"},
        Case{"latin1", true, "Ærøskøbing", "Aeroeskoebing"}, Case{"latin1", true, "São Tomé", "Sao Tome"},
        Case{"latin1", true, "Þór", "Thor"}, Case{"latin1", true, "Straße", "Strasse"},
        Case{"latin1", true, "õ", "o"}, Case{"latin1", false, "Ærøskøbing", "Ærøskøbing"},
        Case{"latin1", true, "Ÿ", "Y"},
        // A decomposed accent is not the precomposed letter.
        Case{"latin1", true, "e\xCC\x81", "e\xCC\x81"}),
    PrintCase);

// Covers the empty string, digits, punctuation and whitespace, which no table names. Each must
// come back byte for byte in both directions.
TEST(Packs, EmptyAndUnnamedTextPassUnchanged) {
  for (const auto& info : all_packs()) {
    const auto& t = scriptshift::testing::pack(info.name);
    for (std::string text : {std::string(), std::string("123 !?"), std::string("\t\n 0 9 #%")}) {
      EXPECT_EQ(t.translit(text), text) << info.name;
      EXPECT_EQ(t.translit_reverse(text), text) << info.name;
    }
  }
}

// Each thread fills its own vector, so nothing is shared while building. The final comparison uses
// operator==, which checks the copied tables, not the plans.
TEST(Packs, ConvertingOnManyThreadsGivesTheSameTables) {
  std::vector<Transliterator> serial;
  for (const auto& info : all_packs()) serial.push_back(info.make());
  std::vector<std::vector<Transliterator>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (const auto& info : all_packs()) out.push_back(info.make());
    });
  for (auto& th : threads) th.join();
  for (const auto& out : per_thread) {
    ASSERT_EQ(out.size(), serial.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], serial[i]);
  }
}

}  // namespace
