/*
 * Tests TextSplitter with GoogleTest. The helpers count code points and detect white space with
 * the same ICU calls the splitter uses, and expect_sound checks the invariants any trimmed split
 * must keep. Table cases pin exact output for each level of the ladder. Separate tests cover
 * paragraphs over capacity, lazy iteration, an untrimmed round trip, and random texts.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "text_splitter/text_splitter.hpp"

using text_splitter::TextSplitter;

namespace {

// Counts a byte that fails to decode as one character, as the splitter does.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    ++n;
  }
  return n;
}

// The empty string counts as all white space, so adjacent chunks with no gap pass.
bool all_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    if (!u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> as_strings(const std::vector<std::string_view>& v) {
  return {v.begin(), v.end()};
}

// Checks what every split must keep: chunks in text order, within capacity,
// trimmed, non-empty, and only white space between them.
void expect_sound(std::string_view text, const std::vector<std::string_view>& chunks, std::size_t cap) {
  std::size_t pos = 0;
  for (auto c : chunks) {
    ASSERT_FALSE(c.empty());
    ASSERT_LE(chars(c), cap) << c;
    // A chunk must not start before the previous one ended, which rejects overlap and reordering.
    ASSERT_GE(c.data(), text.data() + pos);
    std::size_t start = static_cast<std::size_t>(c.data() - text.data());
    // Only white space may be dropped between chunks.
    ASSERT_TRUE(all_space(text.substr(pos, start - pos))) << "lost text before: " << c;
    ASSERT_FALSE(all_space(c.substr(0, 1)));
    pos = start + c.size();
    ASSERT_LE(pos, text.size());
  }
  // With no chunks, the whole text must be white space, as in the empty and only_space cases.
  ASSERT_TRUE(all_space(text.substr(pos)));
}

}  // namespace

struct SplitCase {
  const char* name;
  std::string text;
  std::size_t capacity;
  std::vector<std::string> chunks;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Chunks) {
  const auto& c = GetParam();
  auto got = TextSplitter(c.capacity).split(c.text);
  EXPECT_EQ(as_strings(got), c.chunks);
  // The soundness check uses at least 1, matching how the constructor treats capacity 0.
  expect_sound(c.text, got, std::max<std::size_t>(c.capacity, 1));
}

// In longer_runs_first (capacity 7), the cut at the double break gives "aaa", then "bbb\nccc" is 7
// characters and fits whole; at capacity 5 it needs the single-break level. In
// graphemes_kept_whole, each é is 2 code points, so capacity 4 takes two clusters. In
// capacity_counts_characters, 100 two-byte characters fill 200 bytes but fit in 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(
        SplitCase{"empty", "", 512, {}},
        SplitCase{"only_space", " \n\t\r\n  ", 512, {}},
        SplitCase{"whole_text", "Hello world. Second sentence.", 512, {"Hello world. Second sentence."}},
        SplitCase{"trimmed", "  \n padded text \t\n", 512, {"padded text"}},
        SplitCase{"longer_runs_first", "aaa\n\nbbb\nccc", 7, {"aaa", "bbb\nccc"}},
        SplitCase{"then_shorter_runs", "aaa\n\nbbb\nccc", 5, {"aaa", "bbb", "ccc"}},
        SplitCase{"crlf_run", "one\r\n\r\ntwo\r\nthree", 10, {"one", "two\r\nthree"}},
        SplitCase{"lone_cr_run", "one\r\rtwo\rthree", 10, {"one", "two\rthree"}},
        SplitCase{"sentences", "First one. Second one. Third one.", 24, {"First one. Second one.", "Third one."}},
        SplitCase{"words", "alpha beta gamma delta", 11, {"alpha beta", "gamma delta"}},
        SplitCase{"graphemes_kept_whole", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 4, {"e\xCC\x81" "e\xCC\x81", "e\xCC\x81"}},
        SplitCase{"chars_last_resort", "e\xCC\x81\xCC\x81\xCC\x81", 2, {"e\xCC\x81", "\xCC\x81\xCC\x81"}},
        SplitCase{"capacity_counts_characters", repeat("\xD0\xB4", 100), 100, {repeat("\xD0\xB4", 100)}},
        SplitCase{"capacity_zero_is_one", "ab", 0, {"a", "b"}}),
    [](const auto& info) { return info.param.name; });

// The text is 335 + 2 + 289 = 626 characters. The double break is the coarsest level, and its
// first cut (335) fits while the end (626) does not. So each paragraph becomes one chunk, even
// though sentences could pack more into the first.
TEST(Split, TwoParagraphsOverCapacityGiveOneChunkEach) {
  std::string p1 = repeat("Lorem ipsum dolor sit amet. ", 12);  // 336 chars
  std::string p2 = repeat("Consectetur adipiscing elit. ", 10);  // 290 chars
  p1.pop_back();
  p2.pop_back();
  std::string text = p1 + "\n\n" + p2;
  ASSERT_GT(chars(text), 512u);
  auto got = TextSplitter(512).split(text);
  EXPECT_EQ(as_strings(got), (std::vector<std::string>{p1, p2}));
}

// With capacity 3, word boundaries give "a b"; the space before "c" is skipped by the trim.
TEST(Split, ChunksComeLazilyInOrder) {
  std::string text = "a b c d e f";
  auto chunks = TextSplitter(3).chunks(text);
  std::vector<std::string> got;
  while (auto c = chunks.next()) got.emplace_back(*c);
  EXPECT_EQ(got, (std::vector<std::string>{"a b", "c d", "e f"}));
  EXPECT_FALSE(chunks.next());
}

// Without trim, concatenating the chunks must give back the input byte for byte.
TEST(Split, UntrimmedKeepsEveryByte) {
  std::string text = "  one two\n\nthree  ";
  auto got = TextSplitter(6, false).split(text);
  std::string joined;
  for (auto c : got) {
    EXPECT_LE(chars(c), 6u);
    joined += c;
  }
  EXPECT_EQ(joined, text);
}

TEST(SplitProperty, GeneratedTextsLoseNothingButSpace) {
  const std::vector<std::string> pieces = {
      "word", "x", "Straße", "καλημέρα", "日本語", "e\xCC\x81", " ", "  ", "\t", "\n", "\n\n",
      "\r\n", "\r\n\r\n", "\r", ". ", "! ", "? ", ", ", "longerwordwithoutanyspace", "🙂", "\u00A0"};
  // The fixed seed makes every round reproducible; the pieces mix multi-byte, combining,
  // four-byte, no-break-space and lone-CR input.
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    int n = std::uniform_int_distribution<int>(0, 120)(rng);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    std::size_t cap = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    auto got = TextSplitter(cap).split(text);
    SCOPED_TRACE("round " + std::to_string(round) + " cap " + std::to_string(cap));
    expect_sound(text, got, cap);
    // A text that fits and has content must come back as a single chunk.
    if (chars(text) <= cap && !all_space(text)) {
      ASSERT_EQ(got.size(), 1u);
    }
  }
}
