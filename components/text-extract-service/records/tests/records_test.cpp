/*
 * Checks that TextDocument::from followed by JSON conversion gives the expected text for two
 * pages, the largest 32-bit page number and an empty reply, and that page numbers come out as
 * unsigned JSON integers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "text_extract_service/records.hpp"

namespace {

using nlohmann::json;

TEST(TextExtractRecords, DocumentFromReply) {
  struct Case {
    std::string name;
    pb::text_extract::TextExtractReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two pages", {{{0, "first"}, {1, "second"}}, "/tmp/a.pdf"},
       R"({"pages":[{"number":0,"text":"first"},{"number":1,"text":"second"}],"path":"/tmp/a.pdf"})"},
      // The largest 32-bit number stays what it is: widened, not sign-extended.
      {"largest page number", {{{4294967295u, ""}}, "x"}, R"({"pages":[{"number":4294967295,"text":""}],"path":"x"})"},
      {"no pages", {{}, ""}, R"({"pages":[],"path":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning to json goes through to_json; nlohmann's default object keeps keys sorted, so
    // "pages" comes before "path" in the dump.
    const json j = text_extract_service::TextDocument::from(c.reply);
    EXPECT_EQ(j.dump(), c.expected);
  }
}

TEST(TextExtractRecords, PageNumbersAreUnsignedIntegers) {
  const json j = text_extract_service::TextDocument::from({{{3, "abc"}}, "p"});
  EXPECT_TRUE(j["pages"][0]["number"].is_number_unsigned());
}

}  // namespace
