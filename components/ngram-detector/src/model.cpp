/*
 * Holds n-gram probabilities in an open-addressing table: keys that fit inline go into a
 * power-of-two slot array probed linearly, and longer keys go into a separate map. from_json fills
 * the table from a model file, giving every n-gram in a fraction's list that fraction's value. A
 * file that fails to parse aborts the process.
 */
#include "voxguess/model.hpp"

#include <bit>

#include "voxguess/fatal.hpp"
#include "voxguess/json.hpp"

namespace voxguess {

// The capacity must be a power of two, because mask and shift are derived from it. For example 32
// gives mask 31 and shift 59. Only occupied slots (tag not 0, key length tag - 1) are reinserted,
// and long keys stay where they are.
void NgramProbabilityMap::rehash(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  size_ = 0;
  for (const Slot& s : old)
    if (s.key.tag != 0) insert(std::string_view(s.key.bytes, s.key.tag - 1u), s.value);
}

void NgramProbabilityMap::reserve(std::size_t n) {
  // Load factor at most 1/2 keeps the linear probes short.
  std::size_t want = std::bit_ceil(std::max<std::size_t>(16, n * 2));
  if (want > slots_.size()) rehash(want);
}

void NgramProbabilityMap::insert(std::string_view key, double value) {
  if (key.size() > kInlineBytes) {
    long_keys_[std::string(key)] = value;
    return;
  }
  // Grows before inserting so the table is never more than half full. With 16 slots and 8 keys, a
  // ninth key gives 9 * 2 > 16 and the table doubles to 32.
  if ((size_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  Key k = make_key(key);
  for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.key.tag == 0) {
      s.key = k;
      s.value = value;
      ++size_;
      return;
    }
    // An existing key gets the new value and the size does not change.
    if (s.key == k) {
      s.value = value;
      return;
    }
  }
}

const double* NgramProbabilityMap::find_long(std::string_view key) const {
  auto it = long_keys_.find(std::string(key));
  return it == long_keys_.end() ? nullptr : &it->second;
}

// Values are compared as bit patterns, so 0.0 and -0.0 differ and identical NaNs are equal. Equal
// sizes plus every key of this map being found in other makes the maps equal.
bool NgramProbabilityMap::operator==(const NgramProbabilityMap& other) const {
  if (size() != other.size()) return false;
  bool same = true;
  for_each([&](std::string_view k, double v) {
    const double* o = other.find(k);
    if (!o || std::bit_cast<std::uint64_t>(*o) != std::bit_cast<std::uint64_t>(v)) same = false;
  });
  return same;
}

TrainingDataLanguageModel TrainingDataLanguageModel::from_json(std::string_view json) {
  TrainingDataLanguageModel model;
  // A rough count of the n-grams (one per space, plus one per key) sizes the table once.
  std::size_t spaces = 0;
  for (char c : json) spaces += c == ' ';
  model.ngrams.reserve(spaces + 64);
  // The value is split on single spaces, and each piece is stored with the same probability.
  // Example: key 1/4 with "ab cd" stores both n-grams as 0.25.
  auto language = parse_model_json(json, [&](Fraction f, std::string_view value) {
    double p = static_cast<double>(f.numerator) / static_cast<double>(f.denominator);
    std::size_t start = 0;
    for (;;) {
      std::size_t space = value.find(' ', start);
      model.ngrams.insert(value.substr(start, space - start), p);
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
  });
  if (!language) fatal(language.error().message);
  return model;
}

}  // namespace voxguess
