// The folded scans inside Transliterator against the plain passes, on
// generated text that mixes every pack's letters, Latin and other bytes.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "pack_info.hpp"
#include "scriptshift/passes.hpp"

namespace {

using scriptshift::testing::all_packs;

// Pieces of Latin text only: the Latin sides of every table and ASCII.
std::vector<std::string> latin_pieces() {
  std::set<std::string> out;
  auto add_table = [&](scriptshift::testing::Table table) {
    for (const auto& pair : table) out.emplace(pair.second);
  };
  for (const auto& info : all_packs()) {
    if (info.name == "latin1") continue;  // its "script" is accented Latin
    add_table(info.mapping);
    if (info.pre_processor_mapping) add_table(*info.pre_processor_mapping);
  }
  for (const char* s : {" ", ".", "'", "&", "0", "\n"}) out.emplace(s);
  return {out.begin(), out.end()};
}

std::vector<std::string> pieces() {
  std::set<std::string> out;
  auto add_table = [&](scriptshift::testing::Table table) {
    for (const auto& [script, latin] : table) {
      out.emplace(script);
      out.emplace(latin);
      // Single characters of multi-character sides, so that partial groups
      // and groups split across pieces turn up too.
      for (std::string_view side : {script, latin}) {
        for (std::size_t i = 0; i < side.size();) {
          auto b = static_cast<unsigned char>(side[i]);
          std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
          out.emplace(side.substr(i, n));
          i += n;
        }
      }
    }
  };
  for (const auto& info : all_packs()) {
    add_table(info.mapping);
    if (info.pre_processor_mapping) add_table(*info.pre_processor_mapping);
    if (info.reverse_specific_mapping) add_table(*info.reverse_specific_mapping);
    if (info.reverse_specific_pre_processor_mapping) add_table(*info.reverse_specific_pre_processor_mapping);
  }
  for (char c = 'a'; c <= 'z'; ++c) out.emplace(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) out.emplace(1, c);
  for (const char* s : {" ", ".", "'", "&", "0", "9", "\n", "e\xCC\x81", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE4\xB8\xAD"})
    out.emplace(s);
  return {out.begin(), out.end()};
}

std::string generate(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t max_pieces,
                     bool allow_broken) {
  std::uniform_int_distribution<std::size_t> len(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> coin(0, 29);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) {
    if (allow_broken && coin(rng) == 0) {
      // A lone lead byte, a stray continuation byte, or a cut sequence.
      static const char* broken[] = {"\xD0", "\xB0", "\xD5", "\xE2\x82", "\xCE", "\xC3", "\xFF", "\xC0\x80"};
      s += broken[rng() % 8];
      continue;
    }
    s += alphabet[pick(rng)];
  }
  return s;
}

TEST(Differential, FoldedScansEqualThePlainPasses) {
  const auto alphabet = pieces();
  const auto latin = latin_pieces();
  std::mt19937 rng(20240601);
  int checked = 0;
  for (int round = 0; round < 6000; ++round) {
    bool broken = round % 4 == 3;
    // Every third text is plain Latin, as most requests are.
    const auto& from = round % 3 == 1 ? latin : alphabet;
    std::string text = generate(rng, from, round % 100 == 0 ? 2000 : 24, broken && round % 3 != 1);
    for (const auto& info : all_packs()) {
      const auto& t = scriptshift::testing::pack(info.name);
      for (bool reverse : {false, true}) {
        std::string want = scriptshift::passes::translit_by_passes(t, text, reverse);
        std::string got = t.translit(text, reverse);
        ASSERT_EQ(got, want) << info.name << (reverse ? " from Latin" : " to Latin") << " on \"" << text << "\"";
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 6000 * 8 * 2);
}

// Tables that stress the folding: runs of single letters whose output is
// named again later in the same run, duplicates, and long search sides in
// between.
TEST(Differential, AdversarialTables) {
  using scriptshift::transliterator::ReplacementTable;
  std::vector<ReplacementTable> tables = {
      {{"а", "a"}, {"б", "а"}, {"в", "бб"}, {"а", "z"}, {"г", "ab"}, {"д", "д"}},
      {{"x", "ab"}, {"ab", "ж"}, {"ж", "x"}, {"a", "aa"}, {"aa", "a"}},
      {{"ու", "u"}, {"ո", "o"}, {"ւ", "w"}, {"u", "ու"}},
      {{"\xF0\x9F\x98\x80", "\xE2\x82\xAC"}, {"\xE2\x82\xAC", "e"}, {"e", "\xC3\xA9"}},
      // An empty replacement brings its neighbours together.
      {{"xa", "ж"}, {"b", ""}, {"ao", "ж"}, {"u", "в"}},
  };
  std::vector<std::string> alphabet = {"а", "б", "в", "г", "д", "ж", "a", "b", "x", "z", "u", "o", "w", "ու", "ո", "xa",
                                       "ւ", "e", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82\xAC", " ", "\xD5"};
  std::mt19937 rng(7);
  for (const auto& mapping : tables) {
    for (const auto& pre : tables) {
      auto t = scriptshift::TransliteratorBuilder()
                   .language("x")
                   .code("x")
                   .mapping(mapping)
                   .pre_processor_mapping(pre)
                   .reverse_specific_mapping(tables[0])
                   .reverse_specific_pre_processor_mapping(tables[2])
                   .build()
                   .value();
      for (int i = 0; i < 500; ++i) {
        std::string text = generate(rng, alphabet, 16, true);
        for (bool reverse : {false, true})
          ASSERT_EQ(t.translit(text, reverse), scriptshift::passes::translit_by_passes(t, text, reverse))
              << (reverse ? "from" : "to") << " \"" << text << "\"";
      }
    }
  }
}

// Random small tables over a few letters of two scripts, so that every way
// runs can meet (shared letters, chains, overlaps, duplicates) turns up.
TEST(Differential, RandomTables) {
  using scriptshift::transliterator::ReplacementTable;
  const std::vector<std::string> letters = {"a", "b", "c", "а", "б", "ж", "ու", "\xC3\xA9"};
  std::mt19937 rng(99);
  auto side = [&](int max_letters) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_letters));
    for (int i = 0; i < n; ++i) s += letters[rng() % letters.size()];
    return s;
  };
  auto table = [&] {
    ReplacementTable t;
    int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      std::string from = side(rng() % 3 == 0 ? 3 : 1);
      // Now and then a pair that deletes, which the packs never have.
      std::string to = rng() % 10 == 0 ? std::string() : side(rng() % 3 == 0 ? 3 : 1);
      t.emplace_back(std::move(from), std::move(to));
    }
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    auto t = scriptshift::TransliteratorBuilder()
                 .language("x")
                 .code("x")
                 .mapping(table())
                 .pre_processor_mapping(table())
                 .reverse_specific_mapping(table())
                 .reverse_specific_pre_processor_mapping(table())
                 .build()
                 .value();
    for (int i = 0; i < 100; ++i) {
      std::string text;
      for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += letters[rng() % letters.size()];
      for (bool reverse : {false, true})
        ASSERT_EQ(t.translit(text, reverse), scriptshift::passes::translit_by_passes(t, text, reverse))
            << "round " << round << (reverse ? " from" : " to") << " \"" << text << "\"";
    }
  }
}

}  // namespace
