#pragma once
// Process-wide caches of loaded models, one per n-gram order.
#include <array>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "voxguess/language.hpp"
#include "voxguess/model.hpp"

namespace voxguess {

class LanguageModelCache {
 public:
  // A read lock on the cache; models stay valid while it is held.
  class ReadGuard {
   public:
    explicit ReadGuard(const LanguageModelCache& cache) : cache_(&cache), lock_(cache.mutex_) {}
    // nullptr when the language has no model of this order.
    const TrainingDataLanguageModel* get(Language language) const {
      const auto& slot = cache_->models_[language.index()];
      return slot ? &*slot : nullptr;
    }

   private:
    const LanguageModelCache* cache_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  explicit LanguageModelCache(std::size_t ngram_length) : ngram_length_(ngram_length) {}
  LanguageModelCache(const LanguageModelCache&) = delete;
  LanguageModelCache& operator=(const LanguageModelCache&) = delete;

  std::size_t ngram_length() const { return ngram_length_; }
  ReadGuard read() const { return ReadGuard(*this); }
  bool contains(Language language) const;
  // Number of languages that have a model in this cache.
  std::size_t size() const;

  // The write lock; held while a model is loaded and inserted.
  class WriteGuard {
   public:
    explicit WriteGuard(LanguageModelCache& cache) : cache_(&cache), lock_(cache.mutex_) {}
    // Replaces an equal model that a racing thread may have put there.
    void put(Language language, TrainingDataLanguageModel model) {
      cache_->models_[language.index()] = std::move(model);
    }

   private:
    LanguageModelCache* cache_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  WriteGuard write() { return WriteGuard(*this); }

  // The five process-wide caches, created empty on first use; index 0 holds order 1.
  static std::array<LanguageModelCache, 5>& all();
  static LanguageModelCache& of_order(std::size_t ngram_length);

 private:
  std::size_t ngram_length_;
  mutable std::shared_mutex mutex_;
  std::array<std::optional<TrainingDataLanguageModel>, Language::kCount> models_;
};

}  // namespace voxguess
