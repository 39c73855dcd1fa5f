/*
 * Checks the JSON text that each record turns into. Each case converts or builds a record, stores
 * it in a json through its to_json, and compares dump() output byte for byte. That fixes key
 * order, integer form, null against empty string, and the widening of span ends. A second test
 * checks that converting a multi-language reply keeps every span, in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nlp_tasks/language_detection_service/records.hpp"
#include "nlp_tasks/ner_service/records.hpp"
#include "nlp_tasks/summarization_service/records.hpp"
#include "nlp_tasks/translation_service/records.hpp"

namespace {

using nlohmann::json;
namespace tr = nlp_tasks::translation_service;
namespace ld = nlp_tasks::language_detection_service;

// Each record as the page receives it: keys in byte order, integers without
// fraction, no key left out.
TEST(NlpTasksRecords, WrittenAsThePageReceivesThem) {
  // A label for the trace, the record already turned into json, and the exact text dump must
  // produce.
  struct Case {
    std::string name;
    json value;
    std::string expected;
  };
  // Each record converts to json on construction of the Case through its to_json, so a wrong or
  // missing to_json fails to compile or shows up in the dump.
  const std::vector<Case> cases = {
      {"translation without chunks", tr::TranslationReply::from({{}, 3, 0}),
       R"({"duration":3,"length":0,"translations":[]})"},
      {"translation with chunks", tr::TranslationReply::from({{{"Hallo", "Hello"}, {"Welt", ""}}, 0, 11}),
       R"({"duration":0,"length":11,"translations":[{"source":"Hallo","translation":"Hello"},{"source":"Welt","translation":""}]})"},
      {"largest integers", tr::TranslationReply::from({{}, UINT64_MAX, UINT64_MAX}),
       R"({"duration":18446744073709551615,"length":18446744073709551615,"translations":[]})"},
      {"summary", nlp_tasks::summarization_service::SummarizationReply{"short", 3, 120},
       R"({"duration":3,"length":120,"summary":"short"})"},
      {"language absent", ld::LanguageDetectReply{std::nullopt, 0, 12}, R"({"duration":0,"language":null,"length":12})"},
      {"language present", ld::LanguageDetectReply{"eng", 1, 12}, R"({"duration":1,"language":"eng","length":12})"},
      {"language present but empty", ld::LanguageDetectReply{"", 0, 0}, R"({"duration":0,"language":"","length":0})"},
      {"one span", ld::LanguageManyDetectReply::from({{{"French", 0, 7}}, 0, 0}),
       R"({"duration":0,"languages":[{"end_index":7,"language":"French","start_index":0}],"length":0})"},
      {"span ends widened", ld::LanguageManyDetectReply::from({{{"German", 4294967295u, 4294967295u}}, 2, 9}),
       R"({"duration":2,"languages":[{"end_index":4294967295,"language":"German","start_index":4294967295}],"length":9})"},
      {"no spans", ld::LanguageManyDetectReply::from({}), R"({"duration":0,"languages":[],"length":0})"},
      {"language of a list", nlp_tasks::ner_service::Language{"English", "eng"}, R"({"code":"eng","language":"English"})"},
  };
  // SCOPED_TRACE adds the case name to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.dump(), c.expected);
  }
}

TEST(NlpTasksRecords, ConversionsKeepListOrderAndCount) {
  pb::language_detection::LanguageManyDetectReply reply;
  // Span i is named "L" followed by i and runs from i*10 to i*10+9; for example, i=2 gives "L2",
  // 20, 29, so any reordering or loss shows up as a mismatch.
  for (unsigned i = 0; i < 5; ++i) reply.languages.push_back({"L" + std::to_string(i), i * 10, i * 10 + 9});
  const auto out = ld::LanguageManyDetectReply::from(reply);
  ASSERT_EQ(out.languages.size(), 5u);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(out.languages[i], (ld::Language{"L" + std::to_string(i), i * 10, i * 10 + 9}));
  }
}

}  // namespace
