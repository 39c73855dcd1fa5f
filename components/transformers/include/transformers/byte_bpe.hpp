#pragma once
// Byte-level BPE as GPT-2, RoBERTa and BART use it: the GPT-2 pre-tokenizer,
// the byte-to-character table, merges by rank, and an optional prefix space.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace transformers {

class ByteBpe {
 public:
  // vocab.json (token → id) and merges.txt ("a b" per line, best first).
  static runtime::Result<ByteBpe, std::string> load(const std::string& vocab_json, const std::string& merges_txt,
                                                     bool add_prefix_space);
  static runtime::Result<ByteBpe, std::string> from_strings(std::string_view vocab_json, std::string_view merges_txt,
                                                            bool add_prefix_space);

  // Pieces of the GPT-2 pre-tokenizer, as byte ranges of the text.
  static std::vector<std::string_view> pre_tokenize(std::string_view text);
  // The text's bytes written in the byte-to-character alphabet.
  static std::string bytes_to_unicode(std::string_view bytes);

  std::vector<int> encode(std::string_view text) const;
  std::vector<std::string> tokenize(std::string_view text) const;
  std::string decode(const std::vector<int>& ids, bool skip_special = true) const;

  int token_to_id(std::string_view token) const;  // -1 when absent
  const std::string& id_to_token(int id) const;
  std::size_t size() const;

 private:
  struct Impl;
  explicit ByteBpe(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace transformers
