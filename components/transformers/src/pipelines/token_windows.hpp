#pragma once
// The torch-free half of token classification: the words of a text with
// their pieces, windows that cut a long text into model-sized inputs, the
// stitching of the windows' word labels, and the merge of word labels into
// entities.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transformers/pipelines.hpp"
#include "transformers/tokenizer.hpp"

namespace transformers::tokcls {

// One whitespace-separated chunk of the text and its token ids (no special
// tokens). The word's label is that of its first piece.
struct Word {
  std::string text;
  std::vector<int> pieces;
};

struct WordOptions {
  bool lower_case = false;
  bool strip_accents = false;
};

// The words of `text`, split at Unicode white space. The tokenizer's pieces
// never cross white space, so tokenizing word by word gives the pieces of the
// whole text. A chunk that yields no piece (normalization removed all of it)
// is no word. Case and accents change only what is tokenized, not the word.
std::vector<Word> split_words(const Tokenizer& tokenizer, std::string_view text, const WordOptions& options = {});

struct WordLabel {
  int64_t label = -1;  // id into id2label; -1: not labelled
  double score = 0;
};

// "B-PER" → {'B', "PER"}; "O" → {'O', ""}; a label without a position prefix
// is its own type and continues like "I-".
struct Tag {
  char position = 'O';
  std::string type;
};
Tag parse_tag(std::string_view label);

using LabelNames = std::map<int64_t, std::string>;

// Consecutive words of one type become one entity: an I-X word continues the
// previous entity when that one is of type X and ends at the previous word;
// any other B-X or I-X word starts a new one; O words are skipped. The
// entity's score is the product of its words' scores.
std::vector<TokenEntity> merge_entities(const std::vector<Word>& words, const std::vector<WordLabel>& labels,
                                        const LabelNames& names);

// Words [begin, end) of the text.
struct Window {
  std::size_t begin = 0, end = 0;
};

// Windows of at most `budget` pieces each (a word longer than that is cut to
// `budget` pieces) that cover every word; each window after the first starts
// so that it overlaps the previous one by at most `overlap` pieces (and by at
// least one word, unless a single word fills a window).
std::vector<Window> plan_windows(const std::vector<std::size_t>& piece_counts, std::size_t budget,
                                 std::size_t overlap);

// The labels of the whole text from those of its windows (`labels[k]` holds
// one label per word of window k). Where two windows overlap, the text is cut
// at the word boundary nearest the middle of the overlap that no entity
// crosses in either window: words before the cut take the left window's
// labels, the others the right one's. An entity in the overlap thus comes
// whole from the window in which it lies further from the edge.
std::vector<WordLabel> stitch(const std::vector<Window>& windows, const std::vector<std::vector<WordLabel>>& labels,
                              const std::vector<std::size_t>& piece_counts, const LabelNames& names);

}  // namespace transformers::tokcls
