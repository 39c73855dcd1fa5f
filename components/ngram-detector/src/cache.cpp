/*
 * Reports which languages a per-order model cache holds, reading under a shared lock, and owns the
 * five caches for n-gram orders 1 to 5.
 */
#include "voxguess/cache.hpp"

#include <mutex>

#include "voxguess/fatal.hpp"

namespace voxguess {

bool LanguageModelCache::contains(Language language) const {
  std::shared_lock lock(mutex_);
  return models_[language.index()].has_value();
}

std::size_t LanguageModelCache::size() const {
  std::shared_lock lock(mutex_);
  std::size_t n = 0;
  for (const auto& m : models_) n += m.has_value();
  return n;
}

std::array<LanguageModelCache, 5>& LanguageModelCache::all() {
  // Built once, on the first call; the index is the n-gram length minus one.
  static std::array<LanguageModelCache, 5> caches{LanguageModelCache(1), LanguageModelCache(2), LanguageModelCache(3),
                                                   LanguageModelCache(4), LanguageModelCache(5)};
  return caches;
}

// A length of 3 returns all()[2]; any length outside 1 to 5 ends the process.
LanguageModelCache& LanguageModelCache::of_order(std::size_t ngram_length) {
  if (ngram_length < 1 || ngram_length > 5) fatal("ngram length " + std::to_string(ngram_length) + " is not in range 1..6");
  return all()[ngram_length - 1];
}

}  // namespace voxguess
