/*
 * Splits a UTF-8 text lazily into chunks that fit a character budget. The State constructor makes
 * one decoding pass to build per-byte tables: code points before each byte, where the last
 * non-space content ends, and where white space starts. It also records the line-break runs. From
 * those runs it builds the ladder of levels, from the longest run down to graphemes; each level's
 * boundary list is computed only when a chunk first needs it. Each next() skips leading white
 * space, finds the first level whose nearest boundary fits, and cuts at that level's furthest
 * fitting boundary; if no level fits, it cuts by single code points. Chunks owns its State through
 * a pointer, and the views it returns point into the caller's text.
 */
#include "text_splitter/text_splitter.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace text_splitter {
namespace {

enum class Kind { LineBreaks, Sentence, Word, Grapheme, Char };

// One rung of the ladder that next() tries in order; run is read only for LineBreaks levels.
struct Level {
  Kind kind;
  std::size_t run = 0;  // for LineBreaks: the shortest run that counts
};

// Returns ascending UTF-8 byte offsets, because a UText opened over UTF-8 indexes by byte. The
// list never contains 0 and always ends with text.size(). If ICU fails, the list is just
// {text.size()}.
std::vector<std::size_t> icu_boundaries(std::string_view text, Kind kind) {
  std::vector<std::size_t> out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> it;
  const icu::Locale& root = icu::Locale::getRoot();
  switch (kind) {
    case Kind::Sentence: it.reset(icu::BreakIterator::createSentenceInstance(root, status)); break;
    case Kind::Word: it.reset(icu::BreakIterator::createWordInstance(root, status)); break;
    // Grapheme falls here: the character instance yields grapheme cluster boundaries.
    default: it.reset(icu::BreakIterator::createCharacterInstance(root, status)); break;
  }
  if (U_SUCCESS(status) && it) {
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
      // The first next() from the initial position returns the first boundary after 0, so 0 is
      // never stored.
      for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
        out.push_back(static_cast<std::size_t>(b));
      }
    }
  }
  utext_close(ut);
  // Guarantees a boundary at the very end, so the coarsest cut can always reach the end of the
  // text.
  if (out.empty() || out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

struct TextSplitter::Chunks::State {
  std::string_view text;
  std::size_t capacity;
  bool trim;
  // Byte offset where the next chunk search begins; it only moves forward.
  std::size_t cursor = 0;

  // chars_before[b]: code points that start before byte b.
  std::vector<uint32_t> chars_before;
  // content_end[b]: end of the last non-white-space character ending at or before b.
  std::vector<uint32_t> content_end;
  std::vector<char> is_space_start;  // per byte: a white-space character starts here

  // (end of run, run length) for every maximal run of one kind of line break
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::vector<Level> levels;
  std::vector<std::optional<std::vector<std::size_t>>> boundaries;

  // Every byte of a code point gets the values of its lead byte, so a count taken inside a
  // character equals the count at its start. Bytes that fail to decode (c < 0) count as one
  // character and as content. For example, "a é" (bytes a, space, 2-byte é) gives chars_before =
  // [0,1,2,2,3] and content_end = [0,1,1,1,4].
  State(std::string_view t, std::size_t cap, bool tr) : text(t), capacity(cap), trim(tr) {
    const std::size_t n = text.size();
    chars_before.assign(n + 1, 0);
    content_end.assign(n + 1, 0);
    is_space_start.assign(n + 1, 0);
    uint32_t count = 0;
    uint32_t last_content = 0;
    std::size_t i = 0;
    while (i < n) {
      std::size_t start = i;
      UChar32 c;
      int32_t pos = static_cast<int32_t>(i);
      U8_NEXT(text.data(), pos, static_cast<int32_t>(n), c);
      i = static_cast<std::size_t>(pos);
      bool space = c >= 0 && u_isUWhiteSpace(c);
      is_space_start[start] = space;
      for (std::size_t b = start; b < i; ++b) {
        chars_before[b] = count;
        content_end[b] = last_content;
      }
      ++count;
      if (!space) last_content = static_cast<uint32_t>(i);
    }
    chars_before[n] = count;
    content_end[n] = last_content;
    scan_line_breaks();
    std::size_t longest = 0;
    for (auto& r : runs) longest = std::max(longest, r.second);
    // Runs of lengths 2 and 1 give LineBreaks(2), LineBreaks(1), Sentence, Word, Grapheme. A text
    // without line breaks starts at Sentence. Every boundary slot starts empty.
    for (std::size_t k = longest; k >= 1; --k) levels.push_back({Kind::LineBreaks, k});
    levels.push_back({Kind::Sentence});
    levels.push_back({Kind::Word});
    levels.push_back({Kind::Grapheme});
    boundaries.resize(levels.size());
  }

  // Groups consecutive line breaks of one kind, counting CRLF as a single break two bytes wide; a
  // change of kind ends the run, so "\n\r" gives two runs of 1. For "aaa\n\nbbb\nccc" the runs are
  // (5,2) and (9,1).
  void scan_line_breaks() {
    const std::size_t n = text.size();
    std::size_t i = 0;
    int kind = 0;  // 1 CRLF, 2 CR, 3 LF
    std::size_t len = 0, end = 0;
    auto flush = [&] {
      if (len) runs.emplace_back(end, len);
      len = 0;
      kind = 0;
    };
    while (i < n) {
      int k = 0;
      std::size_t w = 1;
      // CRLF is tested before a lone CR, so "\r\n" is never read as CR then LF.
      if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
        k = 1;
        w = 2;
      } else if (text[i] == '\r') {
        k = 2;
      } else if (text[i] == '\n') {
        k = 3;
      }
      if (k == 0) {
        flush();
        ++i;
        continue;
      }
      if (k != kind) flush();
      kind = k;
      ++len;
      i += w;
      end = i;
    }
    flush();
  }

  // A LineBreaks(k) level cuts after every run of at least k breaks, so each finer level holds all
  // the boundaries of the coarser ones. For "aaa\n\nbbb\nccc", level 2 gives {5,12} and level 1
  // gives {5,9,12}. Results are cached per level.
  const std::vector<std::size_t>& level_boundaries(std::size_t li) {
    auto& slot = boundaries[li];
    if (!slot) {
      const Level& lv = levels[li];
      if (lv.kind == Kind::LineBreaks) {
        std::vector<std::size_t> b;
        for (auto& r : runs) {
          if (r.second >= lv.run) b.push_back(r.first);
        }
        if (b.empty() || b.back() != text.size()) b.push_back(text.size());
        slot = std::move(b);
      } else {
        slot = icu_boundaries(text, lv.kind);
      }
    }
    return *slot;
  }

  // When trimming, pulls the cut back to the end of the last content character, but never before
  // start.
  std::size_t chunk_end(std::size_t start, std::size_t p) const {
    if (!trim) return p;
    return std::max<std::size_t>(start, content_end[p]);
  }
  // Trailing white space does not count toward capacity: for "aaa\n\nbbb…", length(0,5) is 3,
  // because content_end[5] is 3.
  std::size_t length(std::size_t start, std::size_t p) const {
    return chars_before[chunk_end(start, p)] - chars_before[start];
  }

  std::optional<std::string_view> next() {
    const std::size_t n = text.size();
    for (;;) {
      if (trim) {
        // is_space_start is set only on lead bytes, so the cursor advances one whole code point at
        // a time.
        while (cursor < n && is_space_start[cursor]) {
          int32_t pos = static_cast<int32_t>(cursor);
          UChar32 c;
          U8_NEXT(text.data(), pos, static_cast<int32_t>(n), c);
          (void)c;
          cursor = static_cast<std::size_t>(pos);
        }
      }
      if (cursor >= n) return std::nullopt;
      const std::size_t start = cursor;
      std::size_t stop = 0;
      bool found = false;
      for (std::size_t li = 0; li < levels.size() && !found; ++li) {
        const auto& b = level_boundaries(li);
        // The first boundary after start is this level's shortest possible chunk; if even that is
        // over capacity, a finer level is tried.
        auto first = std::upper_bound(b.begin(), b.end(), start);
        if (first == b.end() || length(start, *first) > capacity) continue;
        // Lengths grow with the boundary: take the last one that still fits.
        auto past = std::partition_point(first, b.end(),
                                         [&](std::size_t p) { return length(start, p) <= capacity; });
        // past is at least first+1, because first itself fits. For capacity 5 and
        // "aaa\n\nbbb\nccc", level 2 from 0 gives 5 (3 chars) but not 12, so the chunk is "aaa".
        stop = *(past - 1);
        found = true;
      }
      if (!found) {
        // Last resort: as many single characters as fit.
        std::size_t p = start;
        // Takes up to capacity code points and may cut inside a grapheme. Capacity is at least 1,
        // so the cursor always advances.
        for (std::size_t k = 0; k < capacity && p < n; ++k) {
          int32_t pos = static_cast<int32_t>(p);
          UChar32 c;
          U8_NEXT(text.data(), pos, static_cast<int32_t>(n), c);
          (void)c;
          p = static_cast<std::size_t>(pos);
        }
        stop = p;
      }
      cursor = stop;
      std::size_t end = chunk_end(start, stop);
      // A slice that trims to nothing is not returned; the loop continues from stop.
      if (end > start) return text.substr(start, end - start);
      if (!trim) return text.substr(start, stop - start);
    }
  }
};

TextSplitter::TextSplitter(std::size_t capacity, bool trim) : capacity_(capacity == 0 ? 1 : capacity), trim_(trim) {}

TextSplitter::Chunks::Chunks(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextSplitter::Chunks::Chunks(Chunks&&) noexcept = default;
TextSplitter::Chunks& TextSplitter::Chunks::operator=(Chunks&&) noexcept = default;
TextSplitter::Chunks::~Chunks() = default;

std::optional<std::string_view> TextSplitter::Chunks::next() { return state_->next(); }

// The per-byte tables and the line-break scan are built here, in time and memory proportional to
// the text. ICU boundaries wait for next().
TextSplitter::Chunks TextSplitter::chunks(std::string_view text) const {
  return Chunks(std::make_unique<Chunks::State>(text, capacity_, trim_));
}

std::vector<std::string_view> TextSplitter::split(std::string_view text) const {
  std::vector<std::string_view> out;
  auto c = chunks(text);
  while (auto s = c.next()) out.push_back(*s);
  return out;
}

}  // namespace text_splitter
