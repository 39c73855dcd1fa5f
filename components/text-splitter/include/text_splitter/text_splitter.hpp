#pragma once
// Cuts a text into chunks of at most `capacity` characters (Unicode scalar
// values) at the largest semantic boundary that still fits: runs of line
// breaks (longer runs first), then sentence ends, word boundaries, grapheme
// clusters, and single characters as a last resort.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace text_splitter {

class TextSplitter {
 public:
  // A capacity of 0 is treated as 1: every chunk holds at least one character.
  explicit TextSplitter(std::size_t capacity, bool trim = true);

  // The chunks of one text, computed one at a time. Views point into the
  // text, which must outlive the Chunks object.
  class Chunks {
   public:
    std::optional<std::string_view> next();
    Chunks(Chunks&&) noexcept;
    Chunks& operator=(Chunks&&) noexcept;
    ~Chunks();

   private:
    friend class TextSplitter;
    struct State;
    explicit Chunks(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  Chunks chunks(std::string_view text) const;
  std::vector<std::string_view> split(std::string_view text) const;

  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  bool trim_;
};

}  // namespace text_splitter
