/*
 * Tests the service's three calls directly, without any server, on one shared instance. Each test
 * captures stdout to check the single progress line a call prints, then checks the reply. The list
 * must follow pack order, and the forward call must give one row per text with eight entries in
 * service order. The reverse call must match names exactly and give rows without entries, not
 * errors, for an unknown name. The last test runs many threads against the same instance and
 * compares every reply and every printed line with those of a single call.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "transliterate/service.hpp"

namespace {

using namespace pb::transliterate;
using transliterate::TransliterationService;

// Built on first use and kept for the whole binary, so every test and thread here uses one
// instance.
const TransliterationService& service() {
  static const auto s = TransliterationService::default_service();
  return *s;
}

// Runs f with stdout captured and returns what it printed; f must not start a capture of its own.
template <class F>
std::string stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(TransliterationService, ListsThePacksInServiceOrder) {
  // Given a value first so the lambda can assign the call's reply to it.
  rpc::Reply<LanguagesReply> reply = rpc::Response<LanguagesReply>{};
  // The request's second member carries an extra key-value pair; the reply's metadata must still
  // come back empty.
  std::string out = stdout_of([&] { reply = service().list_languages({{}, {{"x-extra", "dropped"}}}); });
  EXPECT_EQ(out, "Got a request to list all languages\n");
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->metadata.empty());
  std::vector<Language> want = {{"armenian", "hy"}, {"bulgarian", "bg"}, {"greek", "el"},  {"latin1", "l1"},
                                {"makedonian", "mk"}, {"russian", "ru"}, {"serbian", "sr"}, {"ukranian", "uk"}};
  EXPECT_EQ(reply->message.data, want);
}

TEST(TransliterationService, MoskvaIntoEveryPack) {
  rpc::Reply<TranslitReply> reply = rpc::Response<TranslitReply>{};
  // The triple braces build a request whose message holds the one text "Moskva".
  std::string out = stdout_of([&] { reply = service().transliterate({{{"Moskva"}}, {}}); });
  EXPECT_EQ(out, "Got a request to transliterate 1 texts\n");
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->message.data.size(), 1u);
  const TranslitRow& row = reply->message.data[0];
  EXPECT_EQ(row.original, "Moskva");
  std::vector<Transliteration> want = {
      {"armenian", "hy", "Մօսկվա"}, {"bulgarian", "bg", "Москва"}, {"greek", "el", "Μοσκβα"},
      {"latin1", "l1", "Moskva"},   {"makedonian", "mk", "Москва"}, {"russian", "ru", "Москва"},
      {"serbian", "sr", "Москва"},  {"ukranian", "uk", "Москва"},
  };
  EXPECT_EQ(row.transliterations, want);
}

struct ForwardCase {
  std::string name;
  std::vector<std::string> texts;
  std::string line;
};

class Forward : public ::testing::TestWithParam<ForwardCase> {};

// The expected entries are rebuilt from the service's own transliterators, so this test checks
// count, order and labels, not the letter tables.
TEST_P(Forward, OneRowPerTextWithEightEntries) {
  const auto& c = GetParam();
  rpc::Reply<TranslitReply> reply = rpc::Response<TranslitReply>{};
  std::string out = stdout_of([&] { reply = service().transliterate({{c.texts}, {}}); });
  EXPECT_EQ(out, c.line);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->message.data.size(), c.texts.size());
  for (std::size_t i = 0; i < c.texts.size(); ++i) {
    const auto& row = reply->message.data[i];
    EXPECT_EQ(row.original, c.texts[i]);
    ASSERT_EQ(row.transliterations.size(), 8u);
    for (std::size_t k = 0; k < 8; ++k) {
      const auto& t = service().transliterators[k];
      // Entry k must equal pack k's translit_reverse applied to the same text.
      EXPECT_EQ(row.transliterations[k], (Transliteration{t.language, t.code, t.translit_reverse(c.texts[i])}));
    }
  }
}

// NoTexts still prints a line, with "0 texts". KeepsOrder mixes an empty text, non-Latin letters
// and digits, and its rows must follow request order.
INSTANTIATE_TEST_SUITE_P(
    Cases, Forward,
    ::testing::Values(ForwardCase{"NoTexts", {}, "Got a request to transliterate 0 texts\n"},
                      ForwardCase{"OneEmpty", {""}, "Got a request to transliterate 1 texts\n"},
                      ForwardCase{"KeepsOrder", {"b", "", "Zhuk", "Đorđe", "123"},
                                  "Got a request to transliterate 5 texts\n"}),
    [](const auto& info) { return info.param.name; });

// Every pack turns an empty text into an empty one, and the row still has all eight entries.
TEST(TransliterationService, EmptyTextGivesEightEmptyEntries) {
  ::testing::internal::CaptureStdout();
  auto reply = service().transliterate({{{""}}, {}});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->message.data.size(), 1u);
  EXPECT_EQ(reply->message.data[0].original, "");
  ASSERT_EQ(reply->message.data[0].transliterations.size(), 8u);
  for (const auto& t : reply->message.data[0].transliterations) EXPECT_EQ(t.text, "");
}

// line is the exact progress line, with the name quoted as the service quotes it.
struct ReverseCase {
  std::string name;
  std::string from_language;
  std::vector<std::string> texts;
  std::vector<std::string> latin;  // one per text; empty: rows without entries
  std::string line;
};

class Reverse : public ::testing::TestWithParam<ReverseCase> {};

TEST_P(Reverse, RowsForTheNamedPack) {
  const auto& c = GetParam();
  rpc::Reply<TranslitReply> reply = rpc::Response<TranslitReply>{};
  std::string out =
      stdout_of([&] { reply = service().transliterate_reverse({{c.texts, c.from_language}, {}}); });
  EXPECT_EQ(out, c.line);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->message.data.size(), c.texts.size());
  for (std::size_t i = 0; i < c.texts.size(); ++i) {
    const auto& row = reply->message.data[i];
    EXPECT_EQ(row.original, c.texts[i]);
    if (c.latin.empty()) {
      EXPECT_TRUE(row.transliterations.empty());
    } else {
      EXPECT_EQ(row.transliterations, (std::vector<Transliteration>{{"latin", "la", c.latin[i]}}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Reverse,
    ::testing::Values(
        ReverseCase{"Russian", "russian", {"Москва", "Привет"}, {"Moskva", "Privet"},
                    "Got a request to reverse transliterate 2 texts from \"russian\"\n"},
        ReverseCase{"CodeIsNoName", "ru", {"Москва", "Привет"}, {},
                    "Got a request to reverse transliterate 2 texts from \"ru\"\n"},
        ReverseCase{"NoCaseFolding", "Russian", {"Москва"}, {},
                    "Got a request to reverse transliterate 1 texts from \"Russian\"\n"},
        ReverseCase{"NoTrimming", " russian", {"Москва"}, {},
                    "Got a request to reverse transliterate 1 texts from \" russian\"\n"},
        ReverseCase{"Latin1Unchanged", "latin1", {"Ærøskøbing", "São Tomé", "Москва"},
                    {"Ærøskøbing", "São Tomé", "Москва"},
                    "Got a request to reverse transliterate 3 texts from \"latin1\"\n"},
        ReverseCase{"Ukranian", "ukranian", {"Київ", ""}, {"Kyyiv", ""},
                    "Got a request to reverse transliterate 2 texts from \"ukranian\"\n"},
        ReverseCase{"NoTexts", "greek", {}, {}, "Got a request to reverse transliterate 0 texts from \"greek\"\n"},
        ReverseCase{"QuoteInName", "rus\"sian", {"a"}, {},
                    "Got a request to reverse transliterate 1 texts from \"rus\\\"sian\"\n"},
        ReverseCase{"LineFeedInName", "a\nb", {}, {},
                    "Got a request to reverse transliterate 0 texts from \"a\\nb\"\n"},
        ReverseCase{"CombiningMarkInName", "russian\xCC\x81", {"Москва"}, {},
                    "Got a request to reverse transliterate 1 texts from \"russian\\u{301}\"\n"}),
    [](const auto& info) { return info.param.name; });

// Reference replies come from one call of each kind. Then 16 threads each make 20 rounds of both
// calls on the shared instance, and every reply must equal its reference.
TEST(TransliterationService, ManyThreadsGiveWhatOneThreadGives) {
  std::vector<std::string> texts = {"Moskva", "Shchuka i Zhuk", "Ærøskøbing", "", "privet, mir!", "Kharkiv",
                                    "Đorđe Džaja", "Yerevan", "Athina", "Ljubljana Skopje Sofiya"};
  std::string long_text;
  // 200 pieces cycling through the ten texts, each followed by a space, form one long text that is
  // appended as the eleventh.
  for (int i = 0; i < 200; ++i) long_text += texts[static_cast<std::size_t>(i) % texts.size()] + " ";
  texts.push_back(long_text);
  std::vector<std::string> cyrillic = {"Москва", "Привет", "Щука", "Эта ёлка", "", long_text};

  ::testing::internal::CaptureStdout();
  auto forward = service().transliterate({{texts}, {}});
  auto back = service().transliterate_reverse({{cyrillic, "russian"}, {}});
  ASSERT_TRUE(forward.ok());
  ASSERT_TRUE(back.ok());

  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  // Each thread counts into its own slot, so no counter is shared.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto f = service().transliterate({{texts}, {}});
        auto b = service().transliterate_reverse({{cyrillic, "russian"}, {}});
        if (!f.ok() || f->message != forward->message) ++mismatches[t];
        if (!b.ok() || b->message != back->message) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;

  // Each call wrote exactly one whole line.
  std::size_t lines = 0, forward_lines = 0;
  // Splits the output at each line feed; an interleaved or partial line would match neither
  // expected text and fail the check below.
  for (std::size_t at = 0, next; (next = out.find('\n', at)) != std::string::npos; at = next + 1) {
    std::string line = out.substr(at, next - at);
    ++lines;
    // texts holds 11 entries once the long text is appended, so this line reads "11 texts".
    if (line == "Got a request to transliterate " + std::to_string(texts.size()) + " texts") ++forward_lines;
    else
      EXPECT_EQ(line, "Got a request to reverse transliterate 6 texts from \"russian\"");
  }
  // Two reference calls plus 2 calls in each of 16 × 20 rounds give 642 lines; of these, 1 + 320 =
  // 321 are forward lines.
  EXPECT_EQ(lines, 2u + 2u * kThreads * kRounds);
  EXPECT_EQ(forward_lines, 1u + kThreads * kRounds);
}

}  // namespace
