/*
 * Checks the shared detector's answers, German for Straße and nothing for empty text, and that
 * eight threads racing on the first DETECTOR call get one object.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "language_support/language_support.hpp"

TEST(LanguageSupport, DetectsWithTheSharedDetector) {
  EXPECT_EQ(language_support::detect_language_simple("Stra\xC3\x9F" "e"), voxguess::Language::German);
  EXPECT_EQ(language_support::detect_language_simple(""), std::nullopt);
  EXPECT_TRUE(language_support::detect_languages("").empty());
}

TEST(LanguageSupport, ConcurrentFirstCallersShareOneDetector) {
  std::vector<std::thread> threads;
  std::vector<const voxguess::LanguageDetector*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &language_support::DETECTOR(); });
  for (auto& t : threads) t.join();
  // The set of seen addresses has one element only if every thread got the same instance.
  EXPECT_EQ(std::set<const voxguess::LanguageDetector*>(seen.begin(), seen.end()).size(), 1u);
}
