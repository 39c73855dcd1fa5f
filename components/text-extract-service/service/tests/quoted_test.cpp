#include "quoted.hpp"

#include <gtest/gtest.h>

namespace {

using text_extract_service::detail::quoted_form;

TEST(Quoted, EscapesWhatIsNotPlainlyShown) {
  // The raw-string expectations hold the literal backslashes the output must contain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/tmp/a b.pdf", R"("/tmp/a b.pdf")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\r\nnext", R"("tab\there\r\nnext")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"caf\u00e9 \u0416 \u4e2d \U0001F600", "\"caf\u00e9 \u0416 \u4e2d \U0001F600\""},  // letters and symbols stay
      {"e\u0301", R"("e\u{301}")"},                                                    // combining mark
      {"no\u00a0break", R"("no\u{a0}break")"},                                         // a space other than ' '
      {"zero\u200bwidth", R"("zero\u{200b}width")"},                                   // format character
      {"line\u2028sep", R"("line\u{2028}sep")"},
      {"private\ue000", R"("private\u{e000}")"},
      {"unassigned\U000E0080", R"("unassigned\u{e0080}")"},
      {"bad\xff" "byte", "\"bad\uFFFDbyte\""},
  };
  // PrintToString shows the input with its escapes, so a failing case names its exact bytes.
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_form(text), expected) << testing::PrintToString(text);
}

}  // namespace
