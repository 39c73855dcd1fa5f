/*
 * Scores text against the n-gram models and picks a language. detect_language_from_languages tries
 * the word rules first. For the candidates that remain, it runs look_up_language_models once per
 * n-gram order in parallel, combines the per-order log sums into confidences and returns the
 * leader only when it beats the runner-up by the minimum relative distance. Each distinct n-gram
 * of the text is scored by its longest prefix with a positive probability, falling back from
 * length n to one character.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include <tbb/parallel_for.h>

#include "voxguess/detector.hpp"
#include "voxguess/fatal.hpp"
#include "voxguess/text.hpp"

namespace voxguess {
namespace {

// Equal to double's machine epsilon. Top two confidences closer than this count as a tie.
constexpr double kEpsilon = 2.220446049250313e-16;

// Byte length of the first n-1 characters of a piece of UTF-8.
std::size_t without_last_char(std::string_view s) {
  // The piece must not be empty. Example "aß" (61 C3 9F): index 2 is a continuation byte and index
  // 1 is not, so the result is 1.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return last;
}

struct ViewHash {
  // FNV-1a over the bytes, with a final xor-shift that mixes the high bits into the low ones.
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

}  // namespace

// Yields the n-gram itself first, then prefixes one character shorter each time, down to one
// character. Example: "abc" gives abc, ab, a, then nothing.
std::optional<NgramRef> NgramRefRange::next() {
  if (!next_) return std::nullopt;
  NgramRef current = *next_;
  if (current.char_count <= 1) {
    next_.reset();
  } else {
    next_ = NgramRef{current.value.substr(0, without_last_char(current.value)), current.char_count - 1};
  }
  return current;
}

// The n-grams are views into words, so words must outlive the returned model. Each distinct n-gram
// appears once with its prefixes, longest first. A word shorter than n adds nothing. Example:
// "hello" with n = 3 gives hel, ell and llo.
TestDataLanguageModel TestDataLanguageModel::from(const std::vector<std::string>& words, std::size_t n) {
  if (n < 1 || n > 5) fatal("ngram length " + std::to_string(n) + " is not in range 1..6");
  std::unordered_set<std::string_view, ViewHash> distinct;
  std::vector<std::size_t> offsets;
  for (const std::string& word : words) {
    offsets.clear();
    for (std::size_t pos = 0; pos < word.size();) {
      offsets.push_back(pos);
      next_char(word, pos);
    }
    // The end offset lets offsets[i + n] exist for the last n-gram of the word.
    offsets.push_back(word.size());
    const std::size_t length = offsets.size() - 1;
    if (length < n) continue;
    for (std::size_t i = 0; i + n <= length; ++i)
      distinct.insert(std::string_view(word).substr(offsets[i], offsets[i + n] - offsets[i]));
  }
  TestDataLanguageModel model;
  model.ngrams.reserve(distinct.size());
  for (std::string_view g : distinct) {
    std::vector<NgramRef> pieces;
    NgramRefRange range(NgramRef{g, n});
    while (auto piece = range.next()) pieces.push_back(*piece);
    model.ngrams.push_back(std::move(pieces));
  }
  return model;
}

LookupResult LanguageDetector::look_up_language_models(const std::vector<std::string>& words, std::size_t n,
                                                       const LanguageSet& filtered) const {
  const TestDataLanguageModel test_model = TestDataLanguageModel::from(words, n);
  // Ascending order: load order k while holding the read locks of 1 … k-1.
  std::vector<LanguageModelCache::ReadGuard> guards;
  guards.reserve(n);
  // Each order's models are loaded for the filtered languages before its read guard is taken, and
  // every guard is held until scoring ends.
  for (std::size_t k = 1; k <= n; ++k) {
    for (Language language : filtered) load_language_models(cache(k), language, k);
    guards.push_back(cache(k).read());
  }

  LookupResult result;
  for (Language language : filtered) {
    std::array<const TrainingDataLanguageModel*, 5> models{};
    // Indexed by order minus one. Entries above n stay null, and no piece is longer than n.
    for (std::size_t k = 1; k <= n; ++k) models[k - 1] = guards[k - 1].get(language);
    double sum = 0.0;
    // For each test n-gram, only the longest piece with a positive probability adds its logarithm.
    // Example: "abc" unseen but "ab" at 0.01 adds ln 0.01, about -4.6. An n-gram with no match
    // adds nothing.
    for (const auto& pieces : test_model.ngrams) {
      for (const NgramRef& piece : pieces) {
        const TrainingDataLanguageModel* m = models[piece.char_count - 1];
        double p = m ? m->get(piece.value) : 0.0;
        if (p > 0.0) {
          sum += std::log(p);
          break;
        }
      }
    }
    // A language with no match at all keeps no value.
    if (sum < 0.0) result.probabilities[language.index()] = sum;
  }

  // Order 1 also counts the distinct unigrams each language knows. It counts for the languages
  // that scored, or for all filtered languages when none did, and leaves a count of zero unset.
  if (n == 1) {
    LanguageSet target;
    for (Language language : filtered)
      if (result.probabilities[language.index()]) target.insert(language);
    if (target.empty()) target = filtered;
    PerLanguage<std::uint32_t> counts;
    for (Language language : target) {
      const TrainingDataLanguageModel* m = guards[0].get(language);
      std::uint32_t count = 0;
      if (m)
        for (const auto& pieces : test_model.ngrams) count += m->get(pieces.front().value) > 0.0;
      if (count >= 1) counts[language.index()] = count;
    }
    result.unigram_counts = counts;
  }
  return result;
}

// Adds each order's log sum and divides by the unigram count when one exists, then exponentiates.
// Example: sums -4 and -6 with count 5 give -10 / 5 = -2, so e^-2 is about 0.135. A total of
// exactly zero stays unset.
PerLanguage<double> LanguageDetector::sum_up_probabilities(const std::vector<PerLanguage<double>>& probabilities,
                                                           const std::optional<PerLanguage<std::uint32_t>>& unigram_counts,
                                                           const LanguageSet& filtered) {
  PerLanguage<double> summed;
  for (Language language : filtered) {
    double s = 0.0;
    for (const auto& per_order : probabilities) s += per_order[language.index()].value_or(0.0);
    if (unigram_counts && (*unigram_counts)[language.index()]) s /= static_cast<double>(*(*unigram_counts)[language.index()]);
    if (s != 0.0) summed[language.index()] = std::exp(s);
  }
  return summed;
}

void LanguageDetector::compute_confidence_values(ConfidenceValues& values,
                                                 const std::vector<PerLanguage<double>>& probabilities,
                                                 const PerLanguage<double>& summed) {
  // Each summed value is divided by the total, so the confidences set here add up to 1.
  double total = 0.0;
  for (const auto& v : summed)
    if (v) total += *v;
  if (total != 0.0) {
    for (std::size_t i = 0; i < Language::kCount; ++i)
      if (summed[i]) update_confidence_values(values, Language::from_index(i), *summed[i] / total);
  } else if (!probabilities.empty()) {
    // Every e^s underflowed: the best sum of the first order decides alone.
    // Ties go to the first language in enumeration order.
    std::optional<std::size_t> best;
    const auto& first = probabilities.front();
    for (std::size_t i = 0; i < Language::kCount; ++i) {
      if (!first[i]) continue;
      auto key = [](double d) {  // IEEE 754 total order
        std::int64_t b;
        std::memcpy(&b, &d, sizeof b);
        return b < 0 ? b ^ 0x7FFFFFFFFFFFFFFF : b;
      };
      if (!best || key(*first[i]) > key(*first[*best])) best = i;
    }
    if (best) update_confidence_values(values, Language::from_index(*best), 1.0);
  }
}

// Higher confidence first, and equal confidences by ascending language index, which gives a strict
// weak order for sorting.
bool confidence_values_comparator(const std::pair<Language, double>& a, const std::pair<Language, double>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first.index() < b.first.index();
}

// Only languages already in values are updated. Any other language is ignored.
void update_confidence_values(ConfidenceValues& values, Language language, double value) {
  for (auto& [l, v] : values)
    if (l == language) {
      v = value;
      return;
    }
}

std::optional<Language> LanguageDetector::detect_language_from_languages(std::string_view text,
                                                                         const LanguageSet& candidates) const {
  // Every candidate starts at 0. The lambda returns early to leave all of them at 0 or to set a
  // single one to 1.0.
  ConfidenceValues values;
  for (Language l : candidates) values.emplace_back(l, 0.0);

  [&] {
    const std::vector<std::string> words = split_text_into_words(text);
    if (words.empty()) return;
    if (auto language = detect_language_with_rules(words, candidates)) {
      update_confidence_values(values, *language, 1.0);
      return;
    }
    const LanguageSet filtered = filter_languages_by_rules(words, candidates);
    if (filtered.size() == 1) {
      update_confidence_values(values, *filtered.begin(), 1.0);
      return;
    }
    std::size_t letters = 0;
    for (const std::string& w : words) letters += char_count(w);
    // In low-accuracy mode, fewer than three letters gives no answer.
    if (low_accuracy_mode_ && letters < 3) return;

    std::vector<std::size_t> orders;
    // Texts of 120 letters or more, and all texts in low-accuracy mode, use trigrams only.
    if (letters >= 120 || low_accuracy_mode_) orders = {3};
    else orders = {1, 2, 3, 4, 5};

    std::vector<LookupResult> results(orders.size());
    // Each task writes only its own slot of results, so results needs no lock.
    tbb::parallel_for(std::size_t{0}, orders.size(),
                      [&](std::size_t i) { results[i] = look_up_language_models(words, orders[i], filtered); });

    std::vector<PerLanguage<double>> probabilities;
    for (const auto& r : results) probabilities.push_back(r.probabilities);
    // results.front() is order 1 when all five orders run. With trigrams only it has no unigram
    // counts, and no division happens.
    const PerLanguage<double> summed = sum_up_probabilities(probabilities, results.front().unigram_counts, filtered);
    bool any = false;
    for (const auto& v : summed) any = any || v.has_value();
    if (!any) return;
    compute_confidence_values(values, probabilities, summed);
  }();

  // The stable sort keeps candidate order among equal confidences.
  std::stable_sort(values.begin(), values.end(), confidence_values_comparator);
  for (const auto& [l, v] : values)
    if (!std::isfinite(v)) fatal("confidence value is not a finite number");
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return values.front().first;
  // Example: 0.6 and 0.3 give d = 0.3, so with a minimum distance of 0.5 the result is none.
  // All-zero confidences fail at the tie test.
  const double d = values[0].second - values[1].second;
  if (std::fabs(d) < kEpsilon) return std::nullopt;
  if (d < min_relative_distance_) return std::nullopt;
  return values.front().first;
}

// Starts from every language in Language::all.
LanguageDetectorBuilder LanguageDetectorBuilder::from_all_languages() {
  LanguageDetectorBuilder b;
  b.languages_ = Language::all();
  return b;
}

// Passes the builder's settings unchanged to LanguageDetector::from.
LanguageDetector LanguageDetectorBuilder::build() const {
  return LanguageDetector::from(languages_, min_relative_distance_, preload_models_, low_accuracy_mode_);
}

}  // namespace voxguess
