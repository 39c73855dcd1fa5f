#pragma once
// Training the detector's n-gram models from plain text, one corpus per language.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "voxguess/fraction.hpp"
#include "voxguess/language.hpp"
#include "voxguess/model.hpp"

namespace detector_trainer {

// Where a corpus line goes. The split hashes the line's own bytes, so it does
// not depend on line order and a line never lands in two parts.
enum class Split { Train, Dev, Eval };
Split split_of(std::string_view line);
std::uint64_t line_hash(std::string_view line);

// Occurrences of every n-gram of orders 1..5 (index 0 = order 1).
struct Counts {
  std::array<std::unordered_map<std::string, std::uint64_t>, 5> ngrams;
  // N-grams given a count of one by add_floor_counts: kept whatever the pruning.
  std::array<std::unordered_set<std::string>, 5> floors;
};

// Adds the n-grams of one line: the words of split_text_into_words, keeping
// only words written wholly in the language's own script.
void count_line(voxguess::Language language, std::string_view line, Counts& counts);

// The detector skips an n-gram that a language's model lacks (after backing
// off to its prefixes), so a language that never shows a letter or a letter
// pair pays nothing for it where the languages that use it pay their real,
// small probability. For orders 1..max_order, an n-gram that another language
// of the same script has at least min_other times, and that this language's
// text lacks although it has its first n-1 characters as the start of an
// n-gram, is given a count of one: its absence then costs what one sighting
// would. `all` holds every language's counts, indexed by language; the
// additions are made from the counts as they stood before any was added.
struct FloorRule {
  std::size_t max_order = 0;
  std::uint64_t min_other = 0;
};
void add_floor_counts(std::array<Counts*, voxguess::Language::kCount> all, const FloorRule& rule);

// N-grams seen fewer times than the order's minimum are left out of the model.
struct PruneRule {
  std::array<std::uint64_t, 5> min_count{1, 1, 1, 1, 1};
};

// One order's model as written to a file: probability → n-grams (sorted by bytes).
using OrderModel = std::map<voxguess::Fraction, std::vector<std::string>>;

// Unigrams: count over the total of the kept unigrams (so they sum to 1).
// Order n > 1: count of the n-gram over the count of its first n-1 characters
// as the start of an n-gram (all n-grams counted, before pruning).
std::array<OrderModel, 5> build_models(const Counts& counts, const PruneRule& rule);

// {"language":"ENGLISH","ngrams":{"<fraction>":"<n-gram> …",…}}, keys by ascending value.
std::string to_json(voxguess::Language language, const OrderModel& model);
// Brotli at a fixed quality and window: the same text gives the same bytes.
std::string brotli_compress(std::string_view data, int quality = 11);

// Writes <dir>/<language directory>/<order>s.json.br for orders 1..5 and
// returns, per order, the number of n-grams, JSON bytes and compressed bytes.
struct WrittenFile {
  std::size_t ngrams = 0, json_bytes = 0, compressed_bytes = 0;
};
std::array<WrittenFile, 5> write_model_files(const std::string& dir, voxguess::Language language,
                                             const std::array<OrderModel, 5>& models, int quality = 11);

// The models in memory, as the detector reads them.
using LoadedModels = std::array<voxguess::NgramProbabilityMap, 5>;
LoadedModels to_probability_maps(const std::array<OrderModel, 5>& models);

// A compact scorer for choosing the pruning rule on held-out text: the words'
// distinct n-grams, backing off to shorter prefixes, summed as logarithms
// over orders 1..5 (3 alone from 120 letters on), unigram sums divided by the
// number of known unigrams; the best-scoring language among those written in
// the text's script wins.
std::optional<voxguess::Language> classify(const std::array<LoadedModels, voxguess::Language::kCount>& models,
                                           const voxguess::LanguageSet& languages, std::string_view text);

}  // namespace detector_trainer
