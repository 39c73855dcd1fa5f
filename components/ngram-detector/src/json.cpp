/*
 * Reads the model files. load_json finds an embedded brotli file named from the language directory
 * and the n-gram order, decompress_utf8 inflates it and checks that it is UTF-8, and Reader parses
 * the only accepted JSON shape: one object with a "language" member and an "ngrams" member. Each
 * "ngrams" entry maps a fraction key to a string of n-grams and is handed to a callback as soon as
 * it is read, so callers fill their own tables without building a JSON tree. The string views
 * passed to the callback may point into the reader's reusable buffers, so they are valid only
 * during the call.
 */
#include "voxguess/json.hpp"

#include <array>
#include <memory>
#include <optional>

#include <brotli/decode.h>

#include "voxguess/embedded.hpp"
#include "voxguess/fatal.hpp"

namespace voxguess {
namespace {

// Indexed by n-gram length minus one. These names form the file names, such as "trigrams.json.br".
constexpr std::array<std::string_view, 5> kOrderNames{"unigram", "bigram", "trigram", "quadrigram", "fivegram"};

// A strict reader of the one JSON shape of the model files.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  // The two members may come in either order, each exactly once, and any other member is an error.
  // Presence is checked only after the closing brace and the end of the text. The callback runs
  // during parsing, so entries already delivered stay delivered even when a later error makes the
  // read fail.
  runtime::Result<Language, ModelJsonError> read(const std::function<void(Fraction, std::string_view)>& on_entry) {
    std::optional<Language> language;
    bool seen_ngrams = false;
    if (!expect('{')) return fail("expected an object");
    skip_ws();
    // An empty object skips the loop and then fails with a missing "language".
    if (peek() != '}') {
      for (;;) {
        std::string_view name;
        if (!read_string(name, name_buffer_)) return fail("expected a member name");
        if (!expect(':')) return fail("expected ':'");
        if (name == "language") {
          if (language) return fail("repeated member \"language\"");
          std::string_view value;
          if (!read_string(value, value_buffer_)) return fail("\"language\" is not a string");
          auto parsed = Language::from_serialized(value);
          if (!parsed) return fail(parsed.error().message);
          language = *parsed;
        } else if (name == "ngrams") {
          if (seen_ngrams) return fail("repeated member \"ngrams\"");
          seen_ngrams = true;
          // Errors from read_ngrams already carry their byte position, so they are passed through
          // unchanged.
          if (auto r = read_ngrams(on_entry); !r.ok()) return runtime::err(std::move(r.error()));
        } else {
          return fail("unexpected member \"" + std::string(name) + "\"");
        }
        skip_ws();
        // A comma followed by '}' loops back, and read_string then fails with "expected a member
        // name", so a trailing comma is rejected.
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        break;
      }
    }
    if (!expect('}')) return fail("expected '}'");
    skip_ws();
    // Only whitespace may follow the object.
    if (pos_ != s_.size()) return fail("text after the object");
    if (!language) return fail("missing member \"language\"");
    if (!seen_ngrams) return fail("missing member \"ngrams\"");
    return *language;
  }

 private:
  // Each key is parsed into a Fraction before the value is read, so a key in name_buffer_ is used
  // before the next string overwrites anything. Duplicate keys reach the callback once each, and
  // the callback decides what a repeat means. An empty object produces no callbacks.
  runtime::Result<void, ModelJsonError> read_ngrams(const std::function<void(Fraction, std::string_view)>& on_entry) {
    if (!expect('{')) return runtime::err(error("\"ngrams\" is not an object"));
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      std::string_view key, value;
      if (!read_string(key, name_buffer_)) return runtime::err(error("expected a fraction key"));
      auto fraction = Fraction::from_str(key);
      if (!fraction) return runtime::err(error(fraction.error().message));
      if (!expect(':')) return runtime::err(error("expected ':'"));
      if (!read_string(value, value_buffer_)) return runtime::err(error("an n-gram list is not a string"));
      on_entry(*fraction, value);
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return runtime::err(error("expected ',' or '}'"));
    }
  }

  // Reads a string; the view points into the text when it holds no escape,
  // else into the buffer.
  bool read_string(std::string_view& out, std::string& buffer) {
    skip_ws();
    if (peek() != '"') return false;
    std::size_t start = ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      // At the first backslash the string switches to the slower path, which copies into the
      // buffer.
      if (c == '\\') return read_escaped(start, out, buffer);
      // Raw control characters below 0x20 are invalid inside JSON strings.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      ++pos_;
    }
    return false;
  }

  // Entered with pos_ on the first backslash. It copies the escape-free prefix into buffer and
  // then decodes the rest into it, so the result views the buffer and is invalidated by the next
  // read into the same buffer.
  bool read_escaped(std::size_t start, std::string_view& out, std::string& buffer) {
    buffer.assign(s_.substr(start, pos_ - start));
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') {
        out = buffer;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        buffer.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': buffer.push_back('"'); break;
        case '\\': buffer.push_back('\\'); break;
        case '/': buffer.push_back('/'); break;
        case 'b': buffer.push_back('\b'); break;
        case 'f': buffer.push_back('\f'); break;
        case 'n': buffer.push_back('\n'); break;
        case 'r': buffer.push_back('\r'); break;
        case 't': buffer.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          append_utf8(buffer, cp);
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // Reads exactly four hex digits in either case and advances pos_ past them. It fails if fewer
  // than four bytes remain.
  bool hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<char32_t>(c - 'A' + 10);
      else return false;
    }
    out = v;
    return true;
  }

  // Picks 1 to 4 bytes by the range of the code point. Example: U+00DF becomes 0xC3 0x9F.
  static void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Skips only the four whitespace characters JSON allows.
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  // Returns NUL at the end of the text, which matches no expected character, so every expect fails
  // there.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool expect(char c) {
    skip_ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // The reported byte is pos_ at the moment of failure, not the start of the bad token.
  ModelJsonError error(std::string what) const {
    return ModelJsonError{"model JSON at byte " + std::to_string(pos_) + ": " + std::move(what)};
  }
  runtime::Unexpected<ModelJsonError> fail(std::string what) const { return runtime::err(error(std::move(what))); }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Separate buffers keep a decoded member name intact while its value is decoded.
  std::string name_buffer_, value_buffer_;
};

}  // namespace

// Lengths outside 1 to 5 abort the process.
std::string_view ngram_name_by_length(std::size_t length) {
  if (length < 1 || length > 5) fatal("ngram length " + std::to_string(length) + " is not in range 1..6");
  return kOrderNames[length - 1];
}

// Example: 3 gives "trigrams.json.br".
std::string model_file_name(std::size_t length) { return std::string(ngram_name_by_length(length)) + "s.json.br"; }

runtime::Result<Language, ModelJsonError> parse_model_json(
    std::string_view json, const std::function<void(Fraction, std::string_view)>& on_entry) {
  return Reader(json).read(on_entry);
}

runtime::Result<JsonLanguageModel, ModelJsonError> parse_json_language_model(std::string_view json) {
  JsonLanguageModel model;
  // The value is copied because the view may point into a reader buffer. A repeated fraction key
  // replaces the earlier list.
  auto language = parse_model_json(json, [&](Fraction f, std::string_view v) { model.ngrams[f] = std::string(v); });
  if (!language) return runtime::err(std::move(language.error()));
  model.language = *language;
  return model;
}

// Rejects stray continuation bytes, invalid lead bytes, truncated sequences, overlong forms,
// surrogates and code points above U+10FFFF. The lead byte keeps 0x7F >> len of its bits, for
// example 0x1F for two bytes. C0 80 decodes to 0, which is below 0x80, so it is rejected as
// overlong.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((b & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((b & 0xF8) == 0xF0) len = 4, min = 0x10000;
    else return false;
    if (i + len > n) return false;
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace json {

// All input is given at once and output is drained through a 4 KiB buffer. So NEEDS_MORE_INPUT
// means the stream was cut short, and NEEDS_MORE_OUTPUT only means another round is needed. The
// decoder is freed by unique_ptr on every return path.
runtime::Result<std::string, IoError> decompress_utf8(std::span<const std::byte> compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return runtime::err(IoError{IoError::Kind::InvalidData, "cannot create a brotli decoder"});
  std::string out;
  std::uint8_t buffer[4096];
  const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is appended before the result is checked, because the call that returns SUCCESS can
    // still have written bytes.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return runtime::err(IoError{IoError::Kind::InvalidData, "brotli stream ends early"});
    return runtime::err(IoError{IoError::Kind::InvalidData,
                                std::string("corrupt brotli stream: ") +
                                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))});
  }
  // Input left over after a complete stream is treated as invalid data.
  if (avail_in != 0) return runtime::err(IoError{IoError::Kind::InvalidData, "bytes after the end of the brotli stream"});
  if (!is_valid_utf8(out)) return runtime::err(IoError{IoError::Kind::InvalidData, "stream did not contain valid UTF-8"});
  return out;
}

// Example path: "german/trigrams.json.br". A path that names a directory gets its own message.
runtime::Result<std::string, IoError> load_json(Language language, std::size_t ngram_length) {
  std::string path = language.directory_name() + "/" + model_file_name(ngram_length);
  auto file = embedded::get_file(path);
  if (!file) {
    bool dir = embedded::kind_of(path) == embedded::Lookup::Directory;
    return runtime::err(IoError{IoError::Kind::NotFound, dir ? path + " is a directory" : "no embedded file " + path});
  }
  return decompress_utf8(file->bytes);
}

}  // namespace json
}  // namespace voxguess
