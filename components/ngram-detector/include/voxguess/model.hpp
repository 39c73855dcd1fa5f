#pragma once
// A trained model in memory: n-gram → probability.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voxguess {

// Open-addressing hash map from short strings to doubles. Keys of up to
// kInlineBytes bytes (five characters of UTF-8 always fit) live in the slot
// itself, so a look-up neither allocates nor chases a pointer. Longer keys,
// which no shipped model holds, go to a side table.
class NgramProbabilityMap {
 public:
  static constexpr std::size_t kInlineBytes = 20;

  NgramProbabilityMap() = default;

  void reserve(std::size_t n);
  // Inserts or replaces.
  void insert(std::string_view key, double value);
  // The probability, or nullptr when the key is absent.
  const double* find(std::string_view key) const {
    if (key.size() > kInlineBytes) return find_long(key);
    if (slots_.empty()) return nullptr;
    Key k = make_key(key);
    for (std::size_t i = slot_of(k);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.key.tag == 0) return nullptr;
      if (s.key == k) return &s.value;
    }
  }
  double get(std::string_view key) const {
    const double* p = find(key);
    return p ? *p : 0.0;
  }
  std::size_t size() const { return size_ + long_keys_.size(); }

  // Visits every entry (unordered).
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.key.tag != 0) f(std::string_view(s.key.bytes, s.key.tag - 1u), s.value);
    for (const auto& [k, v] : long_keys_) f(std::string_view(k), v);
  }

  // Same entries with bit-identical values.
  bool operator==(const NgramProbabilityMap& other) const;

 private:
  struct Key {
    char bytes[kInlineBytes + 3];
    std::uint8_t tag;  // 0 = free slot, else length + 1
    bool operator==(const Key& o) const { return std::memcmp(this, &o, sizeof(Key)) == 0; }
  };
  static_assert(sizeof(Key) == 24);
  struct Slot {
    Key key;
    double value;
  };

  static Key make_key(std::string_view s) {
    Key k{};
    std::memcpy(k.bytes, s.data(), s.size());
    k.tag = static_cast<std::uint8_t>(s.size() + 1);
    return k;
  }
  std::size_t slot_of(const Key& k) const {
    std::uint64_t w[3];
    std::memcpy(w, &k, sizeof w);
    std::uint64_t h = (w[0] ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ w[1]) * 0x94D049BB133111EBull;
    h = (h ^ (h >> 29) ^ w[2]) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  const double* find_long(std::string_view key) const;
  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
  std::unordered_map<std::string, double> long_keys_;
};

class TrainingDataLanguageModel {
 public:
  // Parses a model file's JSON text. Unparsable JSON or a bad fraction key is
  // a fatal internal error: the embedded models are part of the program.
  static TrainingDataLanguageModel from_json(std::string_view json);

  // Probability of the n-gram, 0.0 when the model does not know it.
  double get(std::string_view ngram) const { return ngrams.get(ngram); }
  bool operator==(const TrainingDataLanguageModel&) const = default;

  NgramProbabilityMap ngrams;
};

}  // namespace voxguess
