/*
 * Tests the ISO 639-3 table, Language lookup on it, LanguageSupport's narrowing to a list, and
 * HostError's debug form. The table must be strictly sorted with unique three-letter lower-case
 * codes and names without parentheses or trailing spaces. Lookup is exact, and errors echo the
 * input verbatim.
 */
#include <gtest/gtest.h>

#include <set>

#include "host/iso639_table.hpp"
#include "host/language.hpp"

using host::HostError;
using host::language::Language;
using host::language::LanguageSupport;

TEST(Iso639Table, CodesAreUniqueLowerCaseAndNamesUnqualified) {
  auto table = host::language::detail::iso639_3_table();
  // Bounds on the size catch a truncated or duplicated table without pinning an exact count.
  EXPECT_GT(table.size(), 7900u);
  EXPECT_LT(table.size(), 8000u);
  std::set<std::string_view> codes;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& e = table[i];
    ASSERT_EQ(e.code.size(), 3u);
    for (char c : e.code) ASSERT_TRUE(c >= 'a' && c <= 'z') << e.code;
    EXPECT_TRUE(codes.insert(e.code).second) << e.code;
    if (i > 0) {
      // Strictly increasing codes; ordered comparison of string views, so "aaa" < "aab".
      EXPECT_LT(table[i - 1].code, e.code);
    }
    EXPECT_EQ(e.name.find_first_of("()"), std::string_view::npos) << e.code << " " << e.name;
    EXPECT_FALSE(e.name.empty());
    EXPECT_NE(e.name.back(), ' ') << e.code;
  }
}

TEST(Language, TryFromKnownCodes) {
  struct Case {
    const char *code, *name;
  };
  // Distinct codes may share a name: swh and swa both give Swahili.
  for (Case c : {Case{"eng", "English"}, Case{"deu", "German"}, Case{"nld", "Dutch"}, Case{"spa", "Spanish"},
                 Case{"rus", "Russian"}, Case{"ukr", "Ukrainian"}, Case{"zho", "Chinese"}, Case{"yue", "Yue Chinese"},
                 Case{"nob", "Norwegian Bokmål"}, Case{"ell", "Modern Greek"}, Case{"npi", "Nepali"},
                 Case{"swh", "Swahili"}, Case{"swa", "Swahili"}, Case{"ori", "Oriya"}}) {
    auto l = Language::try_from(c.code);
    ASSERT_TRUE(l.ok()) << c.code;
    EXPECT_EQ(l->code, c.code);
    EXPECT_EQ(l->name, c.name) << c.code;
  }
}

TEST(Language, TryFromRejectsWithCodeVerbatim) {
  // Upper or mixed case, two letters, empty, padded, four letters, unknown and invalid UTF-8 all
  // fail.
  for (const char* bad : {"ENG", "Eng", "en", "", "eng ", " eng", "engl", "xyz", "e\xffg"}) {
    auto l = Language::try_from(bad);
    ASSERT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error().kind, HostError::Kind::Language);
    EXPECT_EQ(l.error().text(), std::string("converting to language from iso 639-3 code ") + bad + " failed");
  }
}

TEST(LanguageSupport, TryFromCode) {
  // Four supported languages; a successful lookup must equal the stored element, so deu matches
  // index 1.
  LanguageSupport ner;
  for (const char* c : {"eng", "deu", "nld", "spa"}) ner.languages.push_back(Language::try_from(c).value());

  auto de = ner.try_from_code("deu");
  ASSERT_TRUE(de.ok());
  EXPECT_EQ(*de, ner.languages[1]);

  struct Case {
    const char *code, *message;
  };
  // Two messages: a valid code outside the list says it is not supported, while an invalid code
  // reports the conversion failure instead.
  for (Case c : {Case{"fra", "iso 639-3 code fra not a supported language"},
                 Case{"xyz", "converting to language from iso 639-3 code xyz failed"},
                 Case{"DEU", "converting to language from iso 639-3 code DEU failed"}}) {
    auto r = ner.try_from_code(c.code);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_EQ(r.error().kind, HostError::Kind::Language);
    EXPECT_EQ(r.error().text(), c.message);
  }
  // An empty list rejects every code, even a valid one.
  EXPECT_FALSE(LanguageSupport{}.try_from_code("eng").ok());
}

TEST(HostError, DiagnosticForm) {
  // debug() renders Kind("text") with inner quotes escaped by backslashes.
  EXPECT_EQ(HostError::core("Actor task has been killed").debug(), "Core(\"Actor task has been killed\")");
  EXPECT_EQ(HostError::language("a \"b\"").debug(), "Language(\"a \\\"b\\\"\")");
}
