/*
 * Splits text into words with their token pieces, plans overlapping windows of whole words within
 * a piece budget, stitches the per-window word labels back into one label per word, and merges
 * labelled words into entities. A caller splits words, plans windows over their piece counts,
 * classifies each window, then passes the same windows and counts to `stitch` and its result to
 * `merge_entities`. `parse_tag` and `continues` give the B/I/O rules that both `stitch` and
 * `merge_entities` apply.
 */
#include "pipelines/token_windows.hpp"

#include <algorithm>
#include <limits>

#include "util/unicode_util.hpp"

namespace transformers::tokcls {

// Words are runs of characters between Unicode whitespace. Lower-casing and accent stripping
// change only what the tokenizer sees, and the word keeps its original text. A word that yields no
// pieces is dropped, so word indices count only the kept words.
std::vector<Word> split_words(const Tokenizer& tokenizer, std::string_view text, const WordOptions& options) {
  std::vector<Word> words;
  std::size_t i = 0, start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    Word w{std::string(text.substr(start, end - start)), {}};
    std::string form = options.lower_case ? detail::lower(w.text) : w.text;
    if (options.strip_accents) form = detail::strip_accents(form);
    w.pieces = tokenizer.tokenize_ids(form);
    if (!w.pieces.empty()) words.push_back(std::move(w));
    start = std::string_view::npos;
  };
  while (i < text.size()) {
    // `at` is the byte offset where this code point starts; `next_cp` moves `i` past it.
    std::size_t at = i;
    uint32_t cp = detail::next_cp(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      flush(at);
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  flush(text.size());
  return words;
}

Tag parse_tag(std::string_view label) {
  if (label == "O") return {'O', ""};
  if (label.size() >= 2 && label[1] == '-' && (label[0] == 'B' || label[0] == 'I')) {
    return {label[0], std::string(label.substr(2))};
  }
  return {'I', std::string(label)};
}

namespace {

Tag tag_of(const WordLabel& l, const LabelNames& names) {
  if (l.label < 0) return {'O', ""};
  auto it = names.find(l.label);
  if (it == names.end()) return parse_tag("LABEL_" + std::to_string(l.label));
  return parse_tag(it->second);
}

// Whether `cur` continues the entity that `prev` belongs to.
bool continues(const Tag& prev, const Tag& cur) {
  return cur.position == 'I' && prev.position != 'O' && prev.type == cur.type;
}

}  // namespace

std::vector<TokenEntity> merge_entities(const std::vector<Word>& words, const std::vector<WordLabel>& labels,
                                        const LabelNames& names) {
  std::vector<TokenEntity> out;
  Tag prev{'O', ""};
  // Words or labels beyond the shorter of the two lists are ignored.
  const std::size_t n = std::min(words.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    Tag t = tag_of(labels[i], names);
    if (t.position != 'O') {
      // A word joins the last entity only if that entity ended at the word just before it. The
      // entity's score is the product of its word scores, for example 0.9 × 0.8 = 0.72.
      if (i > 0 && !out.empty() && out.back().word_end + 1 == i && continues(prev, t)) {
        TokenEntity& e = out.back();
        e.word += ' ';
        e.word += words[i].text;
        e.score *= labels[i].score;
        e.word_end = i;
      } else {
        out.push_back(TokenEntity{t.type, words[i].text, labels[i].score, i, i});
      }
    }
    prev = std::move(t);
  }
  return out;
}

std::vector<Window> plan_windows(const std::vector<std::size_t>& piece_counts, std::size_t budget,
                                 std::size_t overlap) {
  std::vector<Window> out;
  const std::size_t n = piece_counts.size();
  if (n == 0) return out;
  budget = std::max<std::size_t>(budget, 1);
  // Each word costs at least one piece and at most the budget, so every window takes at least one
  // word.
  auto cost = [&](std::size_t i) { return std::clamp<std::size_t>(piece_counts[i], 1, budget); };
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin, total = 0;
    while (end < n && total + cost(end) <= budget) total += cost(end++);
    out.push_back({begin, end});
    if (end == n) break;
    // Step back from the end while the overlap stays within its size.
    std::size_t next = end, shared = 0;
    while (next - 1 > begin && shared + cost(next - 1) <= overlap) shared += cost(--next);
    // If the overlap allows no word at all, a window of more than one word still shares its last
    // word with the next.
    if (next == end && end - 1 > begin) shared = cost(--next);
    // The next window must reach past this one.
    while (next < end && shared + cost(end) > budget) shared -= cost(next++);
    begin = next;
  }
  return out;
}

std::vector<WordLabel> stitch(const std::vector<Window>& windows, const std::vector<std::vector<WordLabel>>& labels,
                              const std::vector<std::size_t>& piece_counts, const LabelNames& names) {
  const std::size_t n = piece_counts.size();
  std::vector<WordLabel> out(n);
  // Mismatched inputs give every word a default label.
  if (windows.empty() || labels.size() != windows.size()) return out;
  // Word costs here count an empty word as one piece, as `plan_windows` does.
  std::vector<std::size_t> pos(n + 1, 0);  // piece offset of each word boundary
  for (std::size_t i = 0; i < n; ++i) pos[i + 1] = pos[i] + std::max<std::size_t>(piece_counts[i], 1);
  auto label = [&](std::size_t k, std::size_t word) -> const WordLabel& {
    return labels[k][word - windows[k].begin];
  };
  auto crossed = [&](std::size_t k, std::size_t c) {  // does an entity of window k cross boundary c?
    const Window& w = windows[k];
    if (c <= w.begin || c >= w.end) return false;
    return continues(tag_of(label(k, c - 1), names), tag_of(label(k, c), names));
  };
  std::size_t from = windows[0].begin;  // first word not yet taken
  for (std::size_t k = 0; k < windows.size(); ++k) {
    std::size_t cut = windows[k].end;
    if (k + 1 < windows.size()) {
      // The cut between windows k and k+1 is chosen within their overlap [lo, hi], aiming for the
      // piece midpoint. For example, with lo 3, hi 5, pos[3] 10 and pos[5] 14, the midpoint is 12,
      // so a clean cut at word 4 (pos 12) wins.
      const std::size_t lo = std::max(windows[k + 1].begin, from), hi = windows[k].end;
      const double mid = (static_cast<double>(pos[lo]) + static_cast<double>(pos[hi])) / 2;
      double best = std::numeric_limits<double>::infinity();
      bool best_clean = false;
      for (std::size_t c = lo; c <= hi; ++c) {
        const bool clean = !crossed(k, c) && !crossed(k + 1, c);
        const double d = std::abs(static_cast<double>(pos[c]) - mid);
        // A cut that no entity crosses in either window beats one that splits an entity. Between
        // cuts of the same kind the nearer one wins, and on a tie the earlier one stays.
        if ((clean && !best_clean) || (clean == best_clean && d < best)) {
          best = d;
          best_clean = clean;
          cut = c;
        }
      }
    }
    // Words before the cut take window k's labels. The last window keeps its labels up to its own
    // end.
    for (std::size_t i = from; i < cut; ++i) out[i] = label(k, i);
    from = cut;
  }
  return out;
}

}  // namespace transformers::tokcls
