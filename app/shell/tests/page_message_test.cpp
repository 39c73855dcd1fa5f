/*
 * Tests how raw page text, an id before a newline and then a JSON body, is read into a message.
 * The id is always kept, even when the body cannot be read. An unreadable body leaves a null body
 * and an error that names the cause without repeating the page's text. An empty or missing id
 * stops all further reading. The second group checks read_page_call, which sorts an already parsed
 * body into an invoke, an api call or a malformed call, and fills in its name, or its module and
 * op, and its args.
 */
#include "shell/page_message.hpp"

#include <gtest/gtest.h>

namespace {

using lexiconhaven::shell::read_page_message;

// One row of the parameterized test: a label printed on failure, the raw text, the id expected
// back, and whether the body should parse without error.
struct MessageCase {
  const char* what;
  std::string raw;
  const char* id;
  bool readable;
  const char* error_part;  // a piece of the error text when not readable
};

// Empty fixture; it exists only so each MessageCase can run through the same TEST_P body.
class ReadPageMessage : public ::testing::TestWithParam<MessageCase> {};

// A readable body must come back as an object with an empty error. An unreadable one must give a
// null body and an error that contains error_part.
TEST_P(ReadPageMessage, KeepsTheIdWhateverTheBody) {
  const auto& c = GetParam();
  auto m = read_page_message(c.raw);
  EXPECT_EQ(m.id, c.id) << c.what;
  if (m.id.empty()) return;  // nobody to answer: nothing else is read
  EXPECT_EQ(m.error.empty(), c.readable) << c.what << ": " << m.error;
  if (c.readable) {
    EXPECT_TRUE(m.body.is_object()) << c.what;
  } else {
    EXPECT_TRUE(m.body.is_null()) << c.what;
    EXPECT_NE(m.error.find(c.error_part), std::string::npos) << c.what << ": " << m.error;
  }
}

// JSON.stringify writes a lone surrogate as an escape that no JSON reader
// accepts; the text the page passed must not show up in the error.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReadPageMessage,
    ::testing::Values(
        MessageCase{"a call", "p-1\n{\"kind\":\"invoke\",\"name\":\"x\",\"args\":{\"texts\":[\"\\ud83d\\ude00\"]}}", "p-1",
                    true, ""},
        MessageCase{"a lone surrogate", "p-2\n{\"kind\":\"invoke\",\"name\":\"x\",\"args\":{\"texts\":[\"secret \\ud800\"]}}",
                    "p-2", false, "surrogate"},
        MessageCase{"no JSON at all", "p-3\nnot json", "p-3", false, "parse error"},
        MessageCase{"JSON but no object", "p-4\n[1]", "p-4", false, "not a JSON object"},
        MessageCase{"a number beyond a double", "p-6\n{\"kind\":\"invoke\",\"name\":\"x\",\"args\":{\"n\":88e8888}}",
                    "p-6", false, "number overflow"},
        MessageCase{"no id", "{\"kind\":\"invoke\"}", "", true, ""},
        MessageCase{"an empty id", "\n{}", "", true, ""}));

// Both inputs fail to read, one on a lone surrogate and one on a number with over 400 digits and
// an exponent beyond a double. The error must hold neither the page's words nor the number's
// digits.
TEST(ReadPageMessage, LeavesThePassedTextOutOfTheError) {
  for (std::string raw : {std::string("p-5\n{\"args\":{\"text\":\"secret \\udc00 more\"}}"),
                          "p-5\n{\"args\":{\"n\":123456789" + std::string(400, '7') + "e9999}}"}) {
    auto m = read_page_message(raw);
    ASSERT_FALSE(m.error.empty()) << raw;
    EXPECT_EQ(m.error.find("secret"), std::string::npos) << m.error;
    EXPECT_EQ(m.error.find("123456789"), std::string::npos) << m.error;
    // nlohmann::json exception messages start with this prefix, so its absence shows the library's
    // own message is not passed through as the error.
    EXPECT_EQ(m.error.find("json.exception"), std::string::npos) << m.error;
  }
}

}  // namespace

namespace {

using lexiconhaven::shell::PageCall;
using lexiconhaven::shell::read_page_call;

// Missing args become an empty object, while an explicit null is kept as null. The kind is matched
// case-sensitively, so "Invoke" is malformed. A missing or non-string name or op also makes the
// call malformed.
TEST(ReadPageCall, CommandsApiCallsAndEverythingElse) {
  struct Case {
    const char* body;
    PageCall::Kind kind;
    const char* name_or_operation;  // "name" or "module.op"
    const char* args;
  };
  const Case cases[] = {
      {R"({"kind":"invoke","name":"translation_service","args":{"text":"x"}})", PageCall::Kind::Invoke,
       "translation_service", R"({"text":"x"})"},
      {R"({"kind":"invoke","name":"list_transliterate_languages"})", PageCall::Kind::Invoke,
       "list_transliterate_languages", "{}"},
      {R"({"kind":"invoke","name":"x","args":null})", PageCall::Kind::Invoke, "x", "null"},
      {R"({"kind":"api","module":"fs","op":"readTextFile","args":{"path":"/a"}})", PageCall::Kind::Api,
       "fs.readTextFile", R"({"path":"/a"})"},
      {R"({"kind":"invoke"})", PageCall::Kind::Malformed, "", "{}"},
      {R"({"kind":"invoke","name":7})", PageCall::Kind::Malformed, "", "{}"},
      {R"({"kind":"api","module":"fs"})", PageCall::Kind::Malformed, "", "{}"},
      {R"({"kind":"Invoke","name":"x"})", PageCall::Kind::Malformed, "", "{}"},
      {R"({"name":"x"})", PageCall::Kind::Malformed, "", "{}"},
      {R"([1,2])", PageCall::Kind::Malformed, "", "{}"},
  };
  for (const auto& c : cases) {
    // Every body here is valid JSON, so parse never throws; only read_page_call's sorting is
    // tested.
    PageCall call = read_page_call(nlohmann::json::parse(c.body));
    EXPECT_EQ(call.kind, c.kind) << c.body;
    // An api call has no single name, so module and op are joined as "module.op" to compare
    // against one expected string.
    std::string what = call.kind == PageCall::Kind::Api ? call.module + "." + call.op : call.name;
    EXPECT_EQ(what, c.name_or_operation) << c.body;
    // Args are compared only for well-formed calls; for malformed ones the expected "{}" is a
    // placeholder and is not checked.
    if (call.kind != PageCall::Kind::Malformed) {
      EXPECT_EQ(call.args, nlohmann::json::parse(c.args)) << c.body;
    }
  }
}

}  // namespace
