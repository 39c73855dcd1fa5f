#pragma once
// The detector object: its languages, settings and rule data.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxguess/alphabet.hpp"
#include "voxguess/cache.hpp"
#include "voxguess/language.hpp"

namespace voxguess {

// A view of a piece of one word with its length in characters (1 to 5).
struct NgramRef {
  std::string_view value;
  std::size_t char_count = 0;
  bool operator==(const NgramRef& o) const { return value == o.value; }
};

// An n-gram and then its ever shorter prefixes: "abc", "ab", "a".
class NgramRefRange {
 public:
  explicit NgramRefRange(NgramRef ngram) : next_(ngram) {}
  // The next piece, or nothing once the first character has been given.
  std::optional<NgramRef> next();

 private:
  std::optional<NgramRef> next_;
};

// The distinct n-grams of one order in the words of a text, each with its
// back-off list (the n-gram first).
struct TestDataLanguageModel {
  std::vector<std::vector<NgramRef>> ngrams;
  // The views point into the words, which must outlive the model.
  static TestDataLanguageModel from(const std::vector<std::string>& words, std::size_t ngram_length);
};

// A value per language; absent languages hold nothing.
template <class T>
using PerLanguage = std::array<std::optional<T>, Language::kCount>;

struct LookupResult {
  PerLanguage<double> probabilities;                    // sums of natural logarithms
  std::optional<PerLanguage<std::uint32_t>> unigram_counts;  // order 1 only
};

using ConfidenceValues = std::vector<std::pair<Language, double>>;

// One span of a mixed text. The bounds count characters when the whole text
// is one span, and bytes of the UTF-8 text otherwise.
struct LanguageSpan {
  std::size_t start_index = 0;
  std::size_t end_index = 0;
  std::size_t token_count = 0;  // tokens the span was built from; merging keeps it
  Language language = Language::English;
  bool operator==(const LanguageSpan&) const = default;
};

// Merges the spans at the given positions into their neighbours: the left
// one, or the right one for position 0. Stops when one span is left.
void merge_adjacent_results(std::vector<LanguageSpan>& spans, std::vector<std::size_t> positions);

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

  // The most likely candidate for the text, or none when the text does not
  // tell (no letters, or the two best candidates too close).
  std::optional<Language> detect_language_from_languages(std::string_view text, const LanguageSet& candidates) const;

  // Consecutive spans of one language each, in text order.
  std::vector<LanguageSpan> detect_multiple_languages_of(std::string_view text) const;

  LookupResult look_up_language_models(const std::vector<std::string>& words, std::size_t ngram_length,
                                       const LanguageSet& filtered) const;
  static PerLanguage<double> sum_up_probabilities(const std::vector<PerLanguage<double>>& probabilities,
                                                  const std::optional<PerLanguage<std::uint32_t>>& unigram_counts,
                                                  const LanguageSet& filtered);
  static void compute_confidence_values(ConfidenceValues& values, const std::vector<PerLanguage<double>>& probabilities,
                                        const PerLanguage<double>& summed);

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

// Confidence descending, equal confidences in enumeration order.
bool confidence_values_comparator(const std::pair<Language, double>& a, const std::pair<Language, double>& b);
void update_confidence_values(ConfidenceValues& values, Language language, double value);

// The settings a detector is made from.
class LanguageDetectorBuilder {
 public:
  static LanguageDetectorBuilder from_all_languages();
  LanguageDetector build() const;

 private:
  LanguageSet languages_;
  double min_relative_distance_ = 0.0;
  bool preload_models_ = false;
  bool low_accuracy_mode_ = false;
};

}  // namespace voxguess
