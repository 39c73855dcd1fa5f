/*
 * Builds a detector for a set of languages and runs the two letter-based rules, plus the loading
 * of trained models into the process-wide caches. from precomputes the languages with unique
 * letters and the alphabets that only one chosen language uses; detect_language_with_rules reads
 * both to vote word by word, while filter_languages_by_rules narrows the candidates by dominant
 * script and characteristic letters. Models are loaded per language and n-gram order into
 * LanguageModelCache objects that every detector shares.
 */
#include "voxguess/detector.hpp"

#include <algorithm>
#include <array>

#include <tbb/parallel_for_each.h>

#include "voxguess/constant.hpp"
#include "voxguess/json.hpp"
#include "voxguess/text.hpp"

namespace voxguess {

LanguageDetector LanguageDetector::from(LanguageSet languages, double min_relative_distance,
                                        bool is_every_language_model_preloaded, bool is_low_accuracy_mode_enabled) {
  LanguageDetector d;
  d.languages_ = languages;
  d.min_relative_distance_ = min_relative_distance;
  d.low_accuracy_mode_ = is_low_accuracy_mode_enabled;
  // Only chosen languages enter either table, so these rules never vote for a language outside the
  // detector.
  for (Language l : languages)
    if (!l.unique_letters().empty()) d.unique_letter_languages_.insert(l);
  for (const auto& [alphabet, language] : Alphabet::all_supporting_single_language())
    if (languages.contains(language)) d.single_language_alphabets_.emplace(alphabet, language);
  // Points at the shared static caches, so models loaded by one detector serve all others.
  d.caches_ = &LanguageModelCache::all();
  // Comes last because preloading reads languages_ and low_accuracy_mode_.
  if (is_every_language_model_preloaded) d.preload_language_models();
  return d;
}

std::optional<Language> LanguageDetector::detect_language_with_rules(const std::vector<std::string>& words,
                                                                     const LanguageSet& candidates) const {
  // Index kCount holds the words whose verdict is undetermined.
  constexpr std::size_t kUndetermined = Language::kCount;
  std::array<std::size_t, Language::kCount + 1> total{};
  const double half = static_cast<double>(words.size()) * 0.5;
  const CharSet& latin = *LATIN;
  const CharSet& cyrillic = *CYRILLIC;
  const CharSet& devanagari = *DEVANAGARI;

  // The sets of the single-language alphabets, and every unique letter of the
  // detector's languages (a cheap first test before the script sets).
  std::vector<std::pair<const CharSet*, Language>> single;
  // Follows the map's alphabet order, so the first alphabet that holds a character claims it.
  for (const auto& [alphabet, language] : single_language_alphabets_) single.emplace_back(&alphabet.char_set(), language);
  std::u32string unique;
  for (Language l : unique_letter_languages_) unique += l.unique_letters();

  for (const std::string& word : words) {
    std::array<std::size_t, Language::kCount> counts{};
    for (std::size_t pos = 0; pos < word.size();) {
      char32_t c = next_char(word, pos);
      bool in_single = false;
      for (const auto& [set, language] : single) {
        if (set->contains(c)) {
          ++counts[language.index()];
          in_single = true;
          break;
        }
      }
      // A character in a single-language alphabet is already counted; one outside every
      // unique-letter list casts no vote.
      if (in_single || unique.find(c) == std::u32string::npos) continue;
      // A unique letter counts only if it is also Latin, Cyrillic or Devanagari, and then for
      // every chosen language that lists it.
      if (latin.contains(c) || cyrillic.contains(c) || devanagari.contains(c)) {
        for (Language l : unique_letter_languages_)
          if (l.unique_letters().find(c) != std::u32string_view::npos) ++counts[l.index()];
      }
    }
    // Languages with a count, largest first; ties keep enumeration order.
    std::vector<Language> found;
    for (std::size_t i = 0; i < Language::kCount; ++i)
      if (counts[i] > 0) found.push_back(Language::from_index(i));
    std::stable_sort(found.begin(), found.end(),
                     [&](Language a, Language b) { return counts[a.index()] > counts[b.index()]; });
    // A word decides only when one language leads strictly and is a candidate; counts of French 2
    // and Italian 2 give no verdict.
    std::size_t verdict = kUndetermined;
    if (found.size() == 1) {
      if (candidates.contains(found[0])) verdict = found[0].index();
    } else if (found.size() >= 2) {
      if (counts[found[0].index()] > counts[found[1].index()] && candidates.contains(found[0]))
        verdict = found[0].index();
    }
    ++total[verdict];
  }

  // Undetermined words are dropped when fewer than half: with 4 words, 1 undetermined and 3 French
  // gives French, while 2 undetermined and 2 French tie and give nullopt.
  if (static_cast<double>(total[kUndetermined]) < half) total[kUndetermined] = 0;
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i <= kUndetermined; ++i)
    if (total[i] > 0) keys.push_back(i);
  // An empty word list also ends here with no language.
  if (keys.empty()) return std::nullopt;
  std::stable_sort(keys.begin(), keys.end(), [&](std::size_t a, std::size_t b) { return total[a] > total[b]; });
  if (keys.size() >= 2 && total[keys[0]] == total[keys[1]]) return std::nullopt;
  if (keys[0] == kUndetermined) return std::nullopt;
  return Language::from_index(keys[0]);
}

LanguageSet LanguageDetector::filter_languages_by_rules(const std::vector<std::string>& words,
                                                        const LanguageSet& candidates) const {
  const double half = static_cast<double>(words.size()) * 0.5;
  std::array<std::size_t, Alphabet::kCount> script_counts{};
  // Words are decoded once because both passes below look at characters.
  std::vector<std::u32string> decoded;
  decoded.reserve(words.size());
  for (const std::string& word : words) {
    std::u32string w;
    for (std::size_t pos = 0; pos < word.size();) w.push_back(next_char(word, pos));
    decoded.push_back(std::move(w));
  }
  for (const std::u32string& word : decoded) {
    // The first alphabet in enumeration order that holds every letter.
    for (std::size_t i = 0; i < Alphabet::kCount; ++i) {
      const CharSet& set = Alphabet::from_index(i).char_set();
      if (std::all_of(word.begin(), word.end(), [&](char32_t c) { return set.contains(c); })) {
        ++script_counts[i];
        break;
      }
    }
  }
  // all_equal catches counts such as Latin 3 and Cyrillic 3, which leave the candidates unchanged;
  // Latin 3, Cyrillic 3 and Greek 1 are not all equal and pick Cyrillic, earlier in enumeration
  // order.
  std::size_t counted = 0, best = Alphabet::kCount;
  bool all_equal = true;
  std::size_t first_count = 0;
  for (std::size_t i = 0; i < Alphabet::kCount; ++i) {
    if (script_counts[i] == 0) continue;
    if (counted == 0) first_count = script_counts[i];
    else if (script_counts[i] != first_count) all_equal = false;
    ++counted;
    // Ties go to the first alphabet in enumeration order.
    if (best == Alphabet::kCount || script_counts[i] > script_counts[best]) best = i;
  }
  // No word fits a single alphabet, so there is nothing to filter on.
  if (counted == 0) return candidates;
  if (counted >= 2 && all_equal) return candidates;

  const Alphabet dominant = Alphabet::from_index(best);
  LanguageSet filtered;
  for (Language l : candidates) {
    const auto la = l.alphabets();
    if (std::find(la.begin(), la.end(), dominant) != la.end()) filtered.insert(l);
  }

  std::array<std::size_t, Language::kCount> counts{};
  for (const auto& [letters, languages] : *constant::CHARS_TO_LANGUAGES_MAPPING) {
    LanguageSet relevant;
    for (Language l : languages)
      if (filtered.contains(l)) relevant.insert(l);
    if (relevant.empty()) continue;
    // A word counts once per row letter it contains, so a word with both è and ù adds 2 to French
    // and to Italian.
    for (const std::u32string& word : decoded)
      for (char32_t letter : letters)
        if (word.find(letter) != std::u32string::npos)
          for (Language l : relevant) ++counts[l.index()];
  }
  LanguageSet subset;
  for (std::size_t i = 0; i < Language::kCount; ++i)
    if (counts[i] > 0 && static_cast<double>(counts[i]) >= half) subset.insert(Language::from_index(i));
  // If no language qualifies, the script filter alone decides.
  return subset.empty() ? filtered : subset;
}

void LanguageDetector::load_language_models(LanguageModelCache& cache, Language language, std::size_t ngram_length) {
  {
    // The braces end read access before write access is requested.
    auto read = cache.read();
    if (read.get(language)) return;
  }
  // No second look under the write lock: a racing thread may load the same
  // model again, and its equal copy replaces this one.
  auto write = cache.write();
  // The file is read and decompressed while write access is held.
  auto json = json::load_json(language, ngram_length);
  if (!json) return;  // the language simply has no model of this order
  write.put(language, TrainingDataLanguageModel::from_json(*json));
}

void LanguageDetector::preload_language_models() const {
  std::vector<Language> languages(languages_.begin(), languages_.end());
  // Each language loads in its own task; its orders load one after another, trigrams first, and
  // only trigrams in low-accuracy mode.
  tbb::parallel_for_each(languages.begin(), languages.end(), [this](Language language) {
    load_language_models(cache(3), language, 3);
    if (!low_accuracy_mode_)
      for (std::size_t n : {1, 2, 4, 5}) load_language_models(cache(n), language, n);
  });
}

}  // namespace voxguess
