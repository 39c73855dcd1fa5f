#pragma once
// SentencePiece models (unigram and BPE) read from a ".model" file, with the
// model's own normalizer, byte fallback and decoding.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace transformers {

class SentencePiece {
 public:
  enum class ModelType { Unigram = 1, Bpe = 2, Word = 3, Char = 4 };
  enum class PieceType { Normal = 1, Unknown = 2, Control = 3, UserDefined = 4, Unused = 5, Byte = 6 };

  struct Piece {
    std::string text;
    float score = 0;
    PieceType type = PieceType::Normal;
  };

  static runtime::Result<SentencePiece, std::string> load(const std::string& path);
  static runtime::Result<SentencePiece, std::string> from_bytes(std::string_view bytes);

  // The model's normalization: character map, white-space rules, dummy prefix
  // and "▁" for spaces.
  std::string normalize(std::string_view text) const;

  std::vector<int> encode(std::string_view text) const;
  std::vector<std::string> encode_pieces(std::string_view text) const;
  std::string decode(const std::vector<int>& ids) const;

  int piece_to_id(std::string_view piece) const;  // unk_id() when absent
  const std::string& id_to_piece(int id) const;
  std::size_t size() const;
  const Piece& piece(int id) const;

  ModelType model_type() const;
  int unk_id() const;
  int bos_id() const;  // -1 when the model has none
  int eos_id() const;
  int pad_id() const;

 private:
  struct Impl;
  explicit SentencePiece(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace transformers
