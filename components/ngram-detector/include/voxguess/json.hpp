#pragma once
// Reading the model files: brotli-compressed JSON
// {"language":"ENGLISH","ngrams":{"<fraction>":"<n-gram> <n-gram> …", …}}.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "voxguess/fraction.hpp"
#include "voxguess/language.hpp"

namespace voxguess {

// "unigram", "bigram", "trigram", "quadrigram", "fivegram" for 1..5.
std::string_view ngram_name_by_length(std::size_t length);
// "unigrams.json.br" … "fivegrams.json.br".
std::string model_file_name(std::size_t length);

struct JsonLanguageModel {
  Language language = Language::English;
  std::map<Fraction, std::string> ngrams;
};

struct ModelJsonError {
  std::string message;
};

// Streams the members of a model JSON text: the language once, then every
// "ngrams" entry as (fraction, value string). Members may come in any order;
// a missing or repeated member is an error.
runtime::Result<Language, ModelJsonError> parse_model_json(
    std::string_view json, const std::function<void(Fraction, std::string_view)>& on_entry);

runtime::Result<JsonLanguageModel, ModelJsonError> parse_json_language_model(std::string_view json);

namespace json {

struct IoError {
  enum class Kind { NotFound, InvalidData };
  Kind kind;
  std::string message;
};

// The decompressed JSON text of the language's model of that order. A length
// outside 1..5 is a fatal internal error.
runtime::Result<std::string, IoError> load_json(Language language, std::size_t ngram_length);

// Decompresses a brotli stream and checks that the output is UTF-8.
runtime::Result<std::string, IoError> decompress_utf8(std::span<const std::byte> compressed);

}  // namespace json

bool is_valid_utf8(std::string_view text);

}  // namespace voxguess
