#pragma once
// The detector object: its languages, settings and rule data.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "voxguess/alphabet.hpp"
#include "voxguess/cache.hpp"
#include "voxguess/language.hpp"

namespace voxguess {

class LanguageDetector {
 public:
  static LanguageDetector from(LanguageSet languages, double min_relative_distance,
                               bool is_every_language_model_preloaded, bool is_low_accuracy_mode_enabled);

  // Settles the language from letters only one candidate uses, or gives none.
  std::optional<Language> detect_language_with_rules(const std::vector<std::string>& words,
                                                     const LanguageSet& candidates) const;
  // Narrows the candidates to the dominant script and telling letters.
  LanguageSet filter_languages_by_rules(const std::vector<std::string>& words,
                                        const LanguageSet& candidates) const;

  // Makes sure the cache holds the language's model of that order: a read
  // look first, then, when missing, a load under the write lock.
  static void load_language_models(LanguageModelCache& cache, Language language, std::size_t ngram_length);
  // Loads the models of all the detector's languages ahead of use.
  void preload_language_models() const;

  const LanguageSet& languages() const { return languages_; }
  double min_relative_distance() const { return min_relative_distance_; }
  bool is_low_accuracy_mode_enabled() const { return low_accuracy_mode_; }
  const LanguageSet& unique_letter_languages() const { return unique_letter_languages_; }
  const std::map<Alphabet, Language>& single_language_alphabets() const { return single_language_alphabets_; }
  LanguageModelCache& cache(std::size_t ngram_length) const { return (*caches_)[ngram_length - 1]; }

 private:
  LanguageSet languages_;
  double min_relative_distance_ = 0.0;
  bool low_accuracy_mode_ = false;
  LanguageSet unique_letter_languages_;
  std::map<Alphabet, Language> single_language_alphabets_;
  std::array<LanguageModelCache, 5>* caches_ = nullptr;
};

}  // namespace voxguess
