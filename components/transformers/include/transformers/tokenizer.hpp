#pragma once
// The tokenizers of the model families: the base tokenizer of each kind with
// its special tokens and id layout.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace transformers {

// The tokenizer layouts. T5's serves LongT5 as well.
enum class TokenizerKind { Nllb, T5, Pegasus, XlmRoberta, Bart, ProphetNet };

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // Token ids of one text with the kind's special tokens around them. For
  // NLLB, `language` is the source language code (e.g. "eng_Latn").
  virtual runtime::Result<std::vector<int>, std::string> encode(std::string_view text,
                                                                std::string_view language = {}) const = 0;
  // Token ids without any special token.
  virtual std::vector<int> tokenize_ids(std::string_view text) const = 0;
  // Text of the ids; special tokens are left out when asked.
  virtual std::string decode(const std::vector<int>& ids, bool skip_special = true) const = 0;

  virtual std::optional<int> token_to_id(std::string_view token) const = 0;
  virtual std::size_t vocab_size() const = 0;

  int pad_id() const { return pad_id_; }
  int eos_id() const { return eos_id_; }
  std::optional<int> bos_id() const { return bos_id_; }
  int unk_id() const { return unk_id_; }
  bool is_special(int id) const;

 protected:
  int pad_id_ = 0, eos_id_ = 1, unk_id_ = 2;
  std::optional<int> bos_id_;
  std::vector<int> special_;  // sorted
};

// The files each kind reads:
//   Nllb:       "tokenizer.json" and "sentencepiece.bpe.model"
//   T5, Pegasus, XlmRoberta: the SentencePiece model
//   Bart:       "vocab.json" and "merges.txt"
//   ProphetNet: the WordPiece vocabulary ("prophetnet.tokenizer")
struct TokenizerFiles {
  std::string vocab;    // tokenizer.json, vocab.json, SentencePiece model or WordPiece vocabulary
  std::string merges;   // sentencepiece.bpe.model (Nllb) or merges.txt (Bart); unused otherwise
};

// Whether the kind reads a second file (`merges`).
bool needs_merges(TokenizerKind kind);

runtime::Result<std::shared_ptr<const Tokenizer>, std::string> load_tokenizer(TokenizerKind kind,
                                                                              const TokenizerFiles& files);

// Removes the spaces that word-level decoding leaves before punctuation and
// contractions (" ." → ".", " n't" → "n't", …).
std::string clean_up_tokenization(std::string text);

}  // namespace transformers
