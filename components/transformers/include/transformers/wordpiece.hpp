#pragma once
// WordPiece with the BERT basic tokenizer: text cleaning, CJK splitting,
// lower-casing, accent stripping and punctuation splitting, then greedy
// longest-match word pieces with the "##" continuation prefix.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace transformers {

class WordPiece {
 public:
  struct Options {
    bool lower_case = true;
    bool strip_accents = true;
    std::string unk_token = "[UNK]";
    std::size_t max_chars_per_word = 100;
  };

  // One token per line; the line number is the id.
  static runtime::Result<WordPiece, std::string> load(const std::string& vocab_txt, Options options);
  static runtime::Result<WordPiece, std::string> from_string(std::string_view vocab_txt, Options options);

  // The basic tokenizer alone: cleaned, split words.
  std::vector<std::string> basic_tokenize(std::string_view text) const;
  std::vector<std::string> tokenize(std::string_view text) const;
  std::vector<int> encode(std::string_view text) const;
  std::string decode(const std::vector<int>& ids) const;

  int token_to_id(std::string_view token) const;  // -1 when absent
  const std::string& id_to_token(int id) const;
  std::size_t size() const;

 private:
  struct Impl;
  explicit WordPiece(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace transformers
