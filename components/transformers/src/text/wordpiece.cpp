/*
 * Implements WordPiece tokenizing: a vocabulary with one token per line is read into id and string
 * tables, basic_tokenize cleans text and splits it into words and punctuation, and each word is
 * cut into the longest vocabulary pieces, with "##" marking continuations. Impl holds the tables
 * and options and is reached through a shared pointer. decode reverses the split by joining pieces
 * and gluing continuations to the piece before them.
 */
#include "transformers/wordpiece.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>
#include <sstream>
#include <unordered_map>

#include "util/file_util.hpp"
#include "util/unicode_util.hpp"

namespace transformers {
namespace {

using detail::append_cp;
using detail::lower;
using detail::next_cp;
using detail::strip_accents;

// Space, tab, newline, carriage return and Unicode space separators count; other ASCII controls
// are handled as control characters and dropped.
bool is_whitespace(uint32_t c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Tab, newline and carriage return are excluded so that they reach is_whitespace; format and
// control characters are removed from the text.
bool is_control(uint32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR;
}

bool is_punctuation(uint32_t c) {
  // Every printable ASCII character that is not a letter or digit counts, even symbols such as $
  // or + that Unicode does not class as punctuation; beyond ASCII only the punctuation categories
  // count.
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return (U_GET_GC_MASK(c) & U_GC_P_MASK) != 0;
}

// Ideographs in these CJK blocks each become a word of their own.
bool is_cjk(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

}  // namespace

struct WordPiece::Impl {
  std::unordered_map<std::string, int> vocab;
  std::vector<std::string> tokens;
  Options options;
  int unk_id = -1;

  // Greedy longest match. Example: with vocab {un, ##aff, ##able}, unaffable gives un, ##aff,
  // ##able. If a position has no match, or the word has more code points than max_chars_per_word,
  // the whole word becomes one unk id and any earlier pieces are discarded.
  void word_pieces(const std::string& word, std::vector<int>& out) const {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < word.size();) {
      next_cp(word, i);
      ++chars;
    }
    if (chars > options.max_chars_per_word) {
      out.push_back(unk_id);
      return;
    }
    std::vector<int> pieces;
    std::size_t start = 0;
    while (start < word.size()) {
      // Longest match first, shrinking by whole characters.
      std::vector<std::size_t> ends;
      // Candidate ends fall on code point boundaries, so a piece never splits a UTF-8 sequence.
      for (std::size_t i = start; i < word.size();) {
        next_cp(word, i);
        ends.push_back(i);
      }
      int found = -1;
      std::size_t found_end = 0;
      for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
        // Pieces after the first get the ## continuation prefix.
        std::string sub = (start > 0 ? "##" : "") + word.substr(start, *it - start);
        auto v = vocab.find(sub);
        if (v != vocab.end()) {
          found = v->second;
          found_end = *it;
          break;
        }
      }
      if (found < 0) {
        out.push_back(unk_id);
        return;
      }
      pieces.push_back(found);
      start = found_end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
};

runtime::Result<WordPiece, std::string> WordPiece::from_string(std::string_view vocab_txt, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  std::istringstream in{std::string(vocab_txt)};
  std::string line;
  while (std::getline(in, line)) {
    // Strips the carriage return of CRLF files so tokens match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Ids are line numbers counted from 0, and a blank line still takes an id. For a repeated
    // line, emplace keeps the first id while tokens keeps both entries.
    int id = static_cast<int>(impl->tokens.size());
    impl->tokens.push_back(line);
    impl->vocab.emplace(line, id);
  }
  // The unknown token must be present, since word_pieces emits its id.
  auto it = impl->vocab.find(impl->options.unk_token);
  if (it == impl->vocab.end()) return runtime::err("vocabulary lacks the unknown token " + impl->options.unk_token);
  impl->unk_id = it->second;
  return WordPiece(std::move(impl));
}

runtime::Result<WordPiece, std::string> WordPiece::load(const std::string& vocab_txt, Options options) {
  auto text = detail::read_file(vocab_txt);
  if (!text) return runtime::err("cannot open " + vocab_txt);
  return from_string(*text, std::move(options));
}

std::vector<std::string> WordPiece::basic_tokenize(std::string_view text) const {
  // Clean, put spaces around CJK ideographs, split on white space.
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    uint32_t c = next_cp(text, i);
    // Malformed bytes decode to U+FFFD and are dropped along with NUL and control characters.
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(' ');
    } else if (is_cjk(c)) {
      cleaned.push_back(' ');
      append_cp(cleaned, c);
      cleaned.push_back(' ');
    } else {
      append_cp(cleaned, c);
    }
  }
  std::vector<std::string> out;
  std::istringstream words(cleaned);
  std::string w;
  // Lower-casing and accent stripping run on each word before punctuation is split off.
  while (words >> w) {
    if (impl_->options.lower_case) w = lower(w);
    if (impl_->options.strip_accents) w = strip_accents(w);
    std::string cur;
    for (std::size_t i = 0; i < w.size();) {
      uint32_t c = next_cp(w, i);
      // Each punctuation character ends the current word and becomes its own entry; for example,
      // "hello," gives hello and a comma.
      if (is_punctuation(c)) {
        if (!cur.empty()) out.push_back(std::move(cur));
        cur.clear();
        std::string p;
        append_cp(p, c);
        out.push_back(std::move(p));
      } else {
        append_cp(cur, c);
      }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
  }
  return out;
}

std::vector<int> WordPiece::encode(std::string_view text) const {
  std::vector<int> ids;
  for (auto& w : basic_tokenize(text)) impl_->word_pieces(w, ids);
  return ids;
}

std::vector<std::string> WordPiece::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  // Every id from encode is a vocabulary value or unk_id, so the direct index stays in range.
  for (int id : encode(text)) out.push_back(impl_->tokens[static_cast<std::size_t>(id)]);
  return out;
}

std::string WordPiece::decode(const std::vector<int>& ids) const {
  // The pieces joined by spaces, then every " ##" removed: a continuation
  // glues to the piece before it, and one at the very start keeps its "##".
  std::string joined;
  bool first = true;
  for (int id : ids) {
    // Out-of-range ids are skipped rather than rejected.
    if (id < 0 || static_cast<std::size_t>(id) >= impl_->tokens.size()) continue;
    if (!first) joined.push_back(' ');
    joined += impl_->tokens[static_cast<std::size_t>(id)];
    first = false;
  }
  std::string out;
  std::size_t pos = 0;
  // Example: un ##aff ##able is joined as "un ##aff ##able", and removing each " ##" gives
  // unaffable.
  for (std::size_t at; (at = joined.find(" ##", pos)) != std::string::npos; pos = at + 3) out.append(joined, pos, at - pos);
  out.append(joined, pos);
  return out;
}

int WordPiece::token_to_id(std::string_view token) const {
  auto it = impl_->vocab.find(std::string(token));
  return it == impl_->vocab.end() ? -1 : it->second;
}
// at() throws std::out_of_range for an invalid id, unlike decode, which skips it.
const std::string& WordPiece::id_to_token(int id) const { return impl_->tokens.at(static_cast<std::size_t>(id)); }
std::size_t WordPiece::size() const { return impl_->tokens.size(); }

}  // namespace transformers
