// Cross-check against the code protoc generates from proto/: random messages
// of every type go through our writer into libprotobuf's parser and through
// libprotobuf's serializer into our reader.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "language_detection.pb.h"
#include "ner.pb.h"
#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"
#include "summarization.pb.h"
#include "text_extract.pb.h"
#include "translation.pb.h"
#include "transliterate.pb.h"

namespace {

// Generators that favour edge values: empty strings, zero, the top of the u64 range and extreme
// doubles.
struct Gen {
  // The fixed seed makes every run produce the same messages, and the tests draw from one Gen in
  // sequence, so adding or reordering a call changes every message after it.
  std::mt19937_64 rng{20261216};

  // Inclusive range: count(3) gives 0 to 3, so callers pass the last valid index, e.g. count(11)
  // for the 12 pieces.
  std::size_t count(std::size_t max) { return std::uniform_int_distribution<std::size_t>(0, max)(rng); }

  // Valid UTF-8 mixing one- to four-byte characters; often empty.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", " ", "\n", "é", "ж", "Ω", "中", "😀", "\x7f", "ß", "\0"};
    std::string s;
    // About one time in seven (count(6) == 0) the string is empty; otherwise it has 0 to 20
    // pieces, so empty also comes from count(20) returning 0.
    std::size_t n = count(6) == 0 ? 0 : count(20);
    for (std::size_t i = 0; i < n; ++i) {
      const char* p = pieces[count(11)];
      // The last piece is an empty C string, so += would add nothing; the NUL byte is pushed
      // explicitly so that strings with embedded NUL bytes occur.
      if (*p == '\0') s.push_back('\0');
      else s += p;
    }
    return s;
  }
  std::uint64_t u64() {
    // Four equally likely cases: 0, a small value up to 200, one of the four largest values, or
    // any 64-bit value.
    switch (count(3)) {
      case 0: return 0;
      case 1: return count(200);
      case 2: return std::numeric_limits<std::uint64_t>::max() - count(3);
      default: return rng();
    }
  }
  // Truncates u64(): max - 2 becomes 4294967293, so u32 also gets values at its top, and zero.
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  double real() {
    // 0.0, 0.5, -1e300 or a uniform value in [-1, 1); each must come back equal under ==, since
    // the message comparisons use it.
    switch (count(3)) {
      case 0: return 0.0;
      case 1: return 0.5;
      case 2: return -1e300;
      default: return std::uniform_real_distribution<double>(-1, 1)(rng);
    }
  }
  // Three states for an optional string: absent, present but empty, and present with random text
  // (which may itself be empty).
  std::optional<std::string> maybe_text() {
    switch (count(2)) {
      case 0: return std::nullopt;
      case 1: return std::string();
      default: return text();
    }
  }
};

// ---- our random messages ----
void fill(Gen& g, pb::translation::TranslationRequest& m) { m = {g.text(), g.text(), g.text()}; }
void fill(Gen& g, pb::translation::TranslationChunk& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::translation::Language& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::translation::TranslationReply& m) {
  // Repeated fields get 0 to 3 elements each, so empty lists occur about a quarter of the time.
  m.translations.resize(g.count(3));
  for (auto& c : m.translations) fill(g, c);
  // duration and length take u64 edge values, including the largest ones, which need ten varint
  // bytes.
  m.duration = g.u64();
  m.length = g.u64();
}
void fill(Gen& g, pb::translation::LanguagesReply& m) {
  m.data.resize(g.count(3));
  for (auto& l : m.data) fill(g, l);
}
void fill(Gen& g, pb::summarization::SummarizationRequest& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::summarization::SummarizationReply& m) { m = {g.text(), g.u64(), g.u64()}; }
void fill(Gen& g, pb::ner::EntityRecognitionRequest& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::ner::Entity& m) { m = {g.text(), g.text(), g.real()}; }
void fill(Gen& g, pb::ner::EntityRecognitionReply& m) {
  m.entities.resize(g.count(3));
  for (auto& e : m.entities) fill(g, e);
}
void fill(Gen& g, pb::ner::Language& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::ner::LanguagesReply& m) {
  m.data.resize(g.count(3));
  for (auto& l : m.data) fill(g, l);
}
void fill(Gen& g, pb::language_detection::LanguageDetectRequest& m) { m = {g.text()}; }
void fill(Gen& g, pb::language_detection::LanguageDetectReply& m) { m = {g.maybe_text(), g.u64(), g.u64()}; }
void fill(Gen& g, pb::language_detection::Language& m) { m = {g.text(), g.u32(), g.u32()}; }
void fill(Gen& g, pb::language_detection::LanguageManyDetectReply& m) {
  m.languages.resize(g.count(3));
  for (auto& l : m.languages) fill(g, l);
  m.duration = g.u64();
  m.length = g.u64();
}
// Shared by both transliterate requests for their list of texts.
void fill(Gen& g, std::vector<std::string>& v) {
  v.resize(g.count(3));
  for (auto& s : v) s = g.text();
}
void fill(Gen& g, pb::transliterate::TranslitRequest& m) { fill(g, m.texts); }
void fill(Gen& g, pb::transliterate::TranslitReverseRequest& m) {
  fill(g, m.texts);
  m.from_language = g.text();
}
void fill(Gen& g, pb::transliterate::Transliteration& m) { m = {g.text(), g.text(), g.text()}; }
void fill(Gen& g, pb::transliterate::TranslitRow& m) {
  m.transliterations.resize(g.count(3));
  for (auto& t : m.transliterations) fill(g, t);
  m.original = g.text();
}
void fill(Gen& g, pb::transliterate::TranslitReply& m) {
  // Rows hold their own 0 to 3 transliterations, so one reply can nest up to nine.
  m.data.resize(g.count(3));
  for (auto& r : m.data) fill(g, r);
}
void fill(Gen& g, pb::transliterate::Language& m) { m = {g.text(), g.text()}; }
void fill(Gen& g, pb::transliterate::LanguagesReply& m) {
  m.data.resize(g.count(3));
  for (auto& l : m.data) fill(g, l);
}
void fill(Gen& g, pb::text_extract::TextExtractRequest& m) { m = {g.text()}; }
void fill(Gen& g, pb::text_extract::TextPage& m) { m = {g.u32(), g.text()}; }
void fill(Gen& g, pb::text_extract::TextExtractReply& m) {
  m.pages.resize(g.count(3));
  for (auto& p : m.pages) fill(g, p);
  m.path = g.text();
}

// ---- reference messages to ours, field by field ----
pb::translation::TranslationRequest ours(const translation::TranslationRequest& r) { return {r.text(), r.from(), r.to()}; }
// Each ours builds our type from the reference getters in our members' order; brace initialisation
// would put a value in the wrong field without complaint if the orders differ and the types match.
pb::translation::TranslationChunk ours(const translation::TranslationChunk& r) { return {r.source(), r.translation()}; }
pb::translation::Language ours(const translation::Language& r) { return {r.language(), r.code()}; }
// Declared ahead of ours_list: the template finds ours by ordinary lookup at its definition, and
// argument-dependent lookup searches the reference types' namespaces, not this one, so element
// overloads defined later would not be seen.
pb::ner::Entity ours(const ner::Entity& r);
pb::ner::Language ours(const ner::Language& r);
pb::language_detection::Language ours(const language_detection::Language& r);
pb::transliterate::Transliteration ours(const transliterate::Transliteration& r);
pb::transliterate::TranslitRow ours(const transliterate::TranslitRow& r);
pb::transliterate::Language ours(const transliterate::Language& r);
pb::text_extract::TextPage ours(const text_extract::TextPage& r);
// Converts a repeated message field element by element, keeping order, via the ours overload for
// R.
template <class O, class R>
std::vector<O> ours_list(const google::protobuf::RepeatedPtrField<R>& list) {
  std::vector<O> out;
  for (const auto& x : list) out.push_back(ours(x));
  return out;
}
pb::translation::TranslationReply ours(const translation::TranslationReply& r) {
  return {ours_list<pb::translation::TranslationChunk>(r.translations()), r.duration(), r.length()};
}
pb::translation::LanguagesReply ours(const translation::LanguagesReply& r) {
  return {ours_list<pb::translation::Language>(r.data())};
}
pb::summarization::SummarizationRequest ours(const summarization::SummarizationRequest& r) { return {r.text(), r.model()}; }
pb::summarization::SummarizationReply ours(const summarization::SummarizationReply& r) {
  return {r.summary(), r.duration(), r.length()};
}
pb::ner::EntityRecognitionRequest ours(const ner::EntityRecognitionRequest& r) { return {r.text(), r.language()}; }
pb::ner::Entity ours(const ner::Entity& r) { return {r.tag(), r.entity(), r.score()}; }
pb::ner::EntityRecognitionReply ours(const ner::EntityRecognitionReply& r) {
  return {ours_list<pb::ner::Entity>(r.entities())};
}
pb::ner::Language ours(const ner::Language& r) { return {r.language(), r.code()}; }
pb::ner::LanguagesReply ours(const ner::LanguagesReply& r) { return {ours_list<pb::ner::Language>(r.data())}; }
pb::language_detection::LanguageDetectRequest ours(const language_detection::LanguageDetectRequest& r) { return {r.text()}; }
pb::language_detection::LanguageDetectReply ours(const language_detection::LanguageDetectReply& r) {
  // Language is copied only when the reference says it is set, so absent stays nullopt and a
  // present empty string stays present.
  pb::language_detection::LanguageDetectReply m;
  if (r.has_language()) m.language = r.language();
  m.duration = r.duration();
  m.length = r.length();
  return m;
}
pb::language_detection::Language ours(const language_detection::Language& r) { return {r.language(), r.start(), r.end()}; }
pb::language_detection::LanguageManyDetectReply ours(const language_detection::LanguageManyDetectReply& r) {
  return {ours_list<pb::language_detection::Language>(r.languages()), r.duration(), r.length()};
}
// Copies a repeated string field into a vector, in order.
std::vector<std::string> ours_strings(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return {list.begin(), list.end()};
}
pb::transliterate::TranslitRequest ours(const transliterate::TranslitRequest& r) { return {ours_strings(r.texts())}; }
pb::transliterate::TranslitReverseRequest ours(const transliterate::TranslitReverseRequest& r) {
  return {ours_strings(r.texts()), r.from_language()};
}
pb::transliterate::Transliteration ours(const transliterate::Transliteration& r) { return {r.language(), r.code(), r.text()}; }
pb::transliterate::TranslitRow ours(const transliterate::TranslitRow& r) {
  return {ours_list<pb::transliterate::Transliteration>(r.transliterations()), r.original()};
}
pb::transliterate::TranslitReply ours(const transliterate::TranslitReply& r) {
  return {ours_list<pb::transliterate::TranslitRow>(r.data())};
}
pb::transliterate::Language ours(const transliterate::Language& r) { return {r.language(), r.code()}; }
pb::transliterate::LanguagesReply ours(const transliterate::LanguagesReply& r) {
  return {ours_list<pb::transliterate::Language>(r.data())};
}
pb::text_extract::TextExtractRequest ours(const text_extract::TextExtractRequest& r) { return {r.path()}; }
pb::text_extract::TextPage ours(const text_extract::TextPage& r) { return {r.number(), r.text()}; }
pb::text_extract::TextExtractReply ours(const text_extract::TextExtractReply& r) {
  return {ours_list<pb::text_extract::TextPage>(r.pages()), r.path()};
}

// Both directions for one pair of types.
template <class Ours, class Ref>
void cross_check(Gen& g) {
  // Each of 300 random messages is checked both ways: libprotobuf must parse our bytes into the
  // same values, its serialization must equal our bytes exactly (so field order and varint forms
  // match), and our reader must take its bytes back to the original.
  for (int i = 0; i < 300; ++i) {
    Ours m;
    fill(g, m);
    std::string ours_bytes = m.encode();

    Ref ref;
    ASSERT_TRUE(ref.ParseFromString(ours_bytes)) << Ref::descriptor()->full_name();
    // ours(ref) rebuilds our type from what libprotobuf parsed, so this compares values, not
    // bytes; a mismatch here points at the writer or a wrong tag.
    ASSERT_EQ(ours(ref), m) << Ref::descriptor()->full_name();

    std::string ref_bytes = ref.SerializeAsString();
    EXPECT_EQ(ref_bytes, ours_bytes) << Ref::descriptor()->full_name();
    auto back = Ours::decode(ref_bytes);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), m) << Ref::descriptor()->full_name();
  }
}

// Mutated encodings: whatever our reader accepts, libprotobuf accepts too
// and reads the same values (it is more lenient, not less: it keeps a field
// of the wrong wire type as unknown where we refuse).
template <class Ours, class Ref>
void mutations(Gen& g) {
  // 400 messages, each encoded and then damaged with 1 to 4 random edits (1 + count(3)).
  for (int i = 0; i < 400; ++i) {
    Ours m;
    fill(g, m);
    std::string bytes = m.encode();
    int edits = 1 + static_cast<int>(g.count(3));
    for (int k = 0; k < edits; ++k) {
      // Overwrite a byte, truncate to a strictly shorter length, insert a byte at any position
      // including the end, or append one.
      switch (g.count(3)) {
        case 0:
          // The guards keep count(size - 1) from wrapping around when the buffer is already empty.
          if (!bytes.empty()) bytes[g.count(bytes.size() - 1)] = static_cast<char>(g.rng());
          break;
        case 1:
          if (!bytes.empty()) bytes.resize(g.count(bytes.size() - 1));
          break;
        case 2:
          // count(size()) allows size() itself, inserting at the end; this works on an empty
          // buffer too.
          bytes.insert(g.count(bytes.size()), 1, static_cast<char>(g.rng()));
          break;
        default:
          bytes += static_cast<char>(g.rng());
      }
    }
    auto ours_read = Ours::decode(bytes);
    // A refusal by our reader passes as long as it carries the decode error prefix; no comparison
    // is made, since libprotobuf may accept what we reject.
    if (!ours_read.ok()) {
      EXPECT_EQ(ours_read.error().to_string().rfind("failed to decode Protobuf message: ", 0), 0u);
      continue;
    }
    Ref ref;
    // Anything our reader accepts must parse in libprotobuf and map to the same values.
    ASSERT_TRUE(ref.ParseFromString(bytes)) << Ref::descriptor()->full_name();
    EXPECT_EQ(ours(ref), ours_read.value()) << Ref::descriptor()->full_name();
  }
}

// Only the top-level messages are mutated here; the element types are encoded inside them.
TEST(Reference, MutatedBytes) {
  Gen g;
  mutations<pb::translation::TranslationRequest, translation::TranslationRequest>(g);
  mutations<pb::translation::TranslationReply, translation::TranslationReply>(g);
  mutations<pb::translation::LanguagesReply, translation::LanguagesReply>(g);
  mutations<pb::summarization::SummarizationRequest, summarization::SummarizationRequest>(g);
  mutations<pb::summarization::SummarizationReply, summarization::SummarizationReply>(g);
  mutations<pb::ner::EntityRecognitionRequest, ner::EntityRecognitionRequest>(g);
  mutations<pb::ner::EntityRecognitionReply, ner::EntityRecognitionReply>(g);
  mutations<pb::ner::LanguagesReply, ner::LanguagesReply>(g);
  mutations<pb::language_detection::LanguageDetectRequest, language_detection::LanguageDetectRequest>(g);
  mutations<pb::language_detection::LanguageDetectReply, language_detection::LanguageDetectReply>(g);
  mutations<pb::language_detection::LanguageManyDetectReply, language_detection::LanguageManyDetectReply>(g);
  mutations<pb::transliterate::TranslitRequest, transliterate::TranslitRequest>(g);
  mutations<pb::transliterate::TranslitReverseRequest, transliterate::TranslitReverseRequest>(g);
  mutations<pb::transliterate::TranslitReply, transliterate::TranslitReply>(g);
  mutations<pb::transliterate::LanguagesReply, transliterate::LanguagesReply>(g);
  mutations<pb::text_extract::TextExtractRequest, text_extract::TextExtractRequest>(g);
  mutations<pb::text_extract::TextExtractReply, text_extract::TextExtractReply>(g);
}

// Each message type with a fill overload, each with its own 300 messages from the one shared Gen.
TEST(Reference, EveryMessageBothWays) {
  Gen g;
  cross_check<pb::translation::TranslationRequest, translation::TranslationRequest>(g);
  cross_check<pb::translation::TranslationChunk, translation::TranslationChunk>(g);
  cross_check<pb::translation::TranslationReply, translation::TranslationReply>(g);
  cross_check<pb::translation::Language, translation::Language>(g);
  cross_check<pb::translation::LanguagesReply, translation::LanguagesReply>(g);
  cross_check<pb::summarization::SummarizationRequest, summarization::SummarizationRequest>(g);
  cross_check<pb::summarization::SummarizationReply, summarization::SummarizationReply>(g);
  cross_check<pb::ner::EntityRecognitionRequest, ner::EntityRecognitionRequest>(g);
  cross_check<pb::ner::Entity, ner::Entity>(g);
  cross_check<pb::ner::EntityRecognitionReply, ner::EntityRecognitionReply>(g);
  cross_check<pb::ner::Language, ner::Language>(g);
  cross_check<pb::ner::LanguagesReply, ner::LanguagesReply>(g);
  cross_check<pb::language_detection::LanguageDetectRequest, language_detection::LanguageDetectRequest>(g);
  cross_check<pb::language_detection::LanguageDetectReply, language_detection::LanguageDetectReply>(g);
  cross_check<pb::language_detection::Language, language_detection::Language>(g);
  cross_check<pb::language_detection::LanguageManyDetectReply, language_detection::LanguageManyDetectReply>(g);
  cross_check<pb::transliterate::TranslitRequest, transliterate::TranslitRequest>(g);
  cross_check<pb::transliterate::TranslitReverseRequest, transliterate::TranslitReverseRequest>(g);
  cross_check<pb::transliterate::Transliteration, transliterate::Transliteration>(g);
  cross_check<pb::transliterate::TranslitRow, transliterate::TranslitRow>(g);
  cross_check<pb::transliterate::TranslitReply, transliterate::TranslitReply>(g);
  cross_check<pb::transliterate::Language, transliterate::Language>(g);
  cross_check<pb::transliterate::LanguagesReply, transliterate::LanguagesReply>(g);
  cross_check<pb::text_extract::TextExtractRequest, text_extract::TextExtractRequest>(g);
  cross_check<pb::text_extract::TextPage, text_extract::TextPage>(g);
  cross_check<pb::text_extract::TextExtractReply, text_extract::TextExtractReply>(g);
}

TEST(Reference, OptionalStringPresence) {
  language_detection::LanguageDetectReply ref;
  // Only length is set, so the serialized bytes hold no language field and the decoded optional
  // must have no value.
  ref.set_length(300);
  auto absent = pb::language_detection::LanguageDetectReply::decode(ref.SerializeAsString());
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->language.has_value());

  // Setting the empty string marks the field as present, so it is serialized and must decode to a
  // present empty value.
  ref.set_language("");
  EXPECT_EQ(ref.SerializeAsString(), std::string("\x0A\x00\x18\xAC\x02", 5));
  auto present = pb::language_detection::LanguageDetectReply::decode(ref.SerializeAsString());
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(present->language.has_value());
  EXPECT_EQ(*present->language, "");

  pb::language_detection::LanguageDetectReply m;
  // The other direction: our encoder must write a present empty language so that libprotobuf
  // reports has_language.
  m.language = "";
  language_detection::LanguageDetectReply parsed;
  ASSERT_TRUE(parsed.ParseFromString(m.encode()));
  EXPECT_TRUE(parsed.has_language());
  // ParseFromString clears parsed first, so the earlier presence does not carry over after reset.
  m.language.reset();
  ASSERT_TRUE(parsed.ParseFromString(m.encode()));
  EXPECT_FALSE(parsed.has_language());
}

// Fields our types do not know are skipped the way libprotobuf keeps them as
// unknown: a newer sender's message still reads.
TEST(Reference, UnknownFieldsFromNewerSender) {
  translation::TranslationRequest ref;
  ref.set_text("hello");
  std::string bytes = ref.SerializeAsString();
  bytes += std::string("\x78\x01", 2);                  // tag 15 varint
  bytes += std::string("\x82\x01\x02xy", 5);            // tag 16 length-delimited
  bytes += std::string("\x85\x01\x00\x00\x00\x00", 6);  // tag 16 fixed32
  translation::TranslationRequest reparsed;
  ASSERT_TRUE(reparsed.ParseFromString(bytes));
  auto d = pb::translation::TranslationRequest::decode(bytes);
  ASSERT_TRUE(d.ok());
  // Our decode is compared with the reparsed reference through ours, which copies only known
  // fields, so the added fields must be skipped without changing the others.
  EXPECT_EQ(d.value(), ours(reparsed));
}

}  // namespace
