// Byte layout of the writers and every refusal of the readers.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "rpc/pb/empty.hpp"
#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"

namespace {

// Writes two uppercase hex digits per byte with single spaces between them, so an empty input
// gives "", the expected text for messages that encode to nothing.
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes at or above 0x80 as values 128 to 255, so c >> 4 stays
  // within the 16 digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Inverse of hex: accepts digits of either case, skips every other character such as spaces, and
// pairs consecutive digits into one byte; an unpaired final digit is dropped.
std::string unhex(const std::string& text) {
  std::string out;
  // -1 means no high digit is waiting for its partner.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      // For "AC" the high digit is 10 and the low 12, giving 10 * 16 + 12 = 172.
      out += static_cast<char>(nibble * 16 + v);
      nibble = -1;
    }
  }
  return out;
}

// Encodes a message, and checks that reading the bytes gives it back.
struct WriteCase {
  const char* name;
  std::function<std::string()> encode;
  std::function<bool(const std::string&)> reads_back;
  // Expected bytes in hex()'s format; "" means the message writes nothing.
  const char* expected;
};

// Each lambda captures its own copy of m, so the case stands alone once the vector is built;
// reading back needs a successful decode and M's operator==.
template <class M>
WriteCase write_case(const char* name, M m, const char* expected) {
  return WriteCase{name, [m] { return m.encode(); },
                   [m](const std::string& bytes) {
                     auto d = M::decode(bytes);
                     return d.ok() && d.value() == m;
                   },
                   expected};
}

// present_empty and absent differ only in language, so their expected bytes differ by exactly the
// field written for an empty-but-set optional. Both carry length 300, which as a varint is AC 02:
// the low seven bits 0x2C with the continuation bit give 0xAC, and 300 >> 7 gives 2.
std::vector<WriteCase> write_cases() {
  using namespace pb;
  language_detection::LanguageDetectReply present_empty;
  present_empty.language = "";
  present_empty.length = 300;
  language_detection::LanguageDetectReply absent;
  absent.length = 300;
  language_detection::LanguageManyDetectReply many;
  many.languages.push_back({"French", 0, 7});
  translation::TranslationReply big;
  // The largest uint64 needs all ten varint bytes; the last, 01, carries the single top bit.
  big.duration = std::numeric_limits<std::uint64_t>::max();
  // 0xFFFFFFFF takes five bytes ending in 0F, not the ten a sign-extended negative would take.
  text_extract::TextPage wide_number{0xFFFFFFFFu, ""};
  // The negative-zero score expects no bytes, so the writer treats -0.0 as the default just like
  // 0.0 and the empty strings.
  return {
      write_case("text page", text_extract::TextPage{3, "abc"}, "08 03 12 03 61 62 63"),
      write_case("entity leaves out empty field", ner::Entity{"PER", "", 0.5},
                 "0A 03 50 45 52 19 00 00 00 00 00 00 E0 3F"),
      write_case("entity negative zero score", ner::Entity{"", "", -0.0}, ""),
      write_case("repeated string keeps empty element", transliterate::TranslitRequest{{"", "a"}},
                 "0A 00 0A 01 61"),
      write_case("optional present but empty", present_empty, "0A 00 18 AC 02"),
      write_case("optional absent", absent, "18 AC 02"),
      write_case("nested span", many, "0A 0A 0A 06 46 72 65 6E 63 68 18 07"),
      write_case("all defaults", translation::TranslationRequest{"", "", ""}, ""),
      write_case("request fields in tag order", translation::TranslationRequest{"x", "eng", "fra"},
                 "0A 01 78 12 03 65 6E 67 1A 03 66 72 61"),
      write_case("largest varint", big, "10 FF FF FF FF FF FF FF FF FF 01"),
      write_case("uint32 widened without sign", wide_number, "08 FF FF FF FF 0F"),
      write_case("empty nested element", transliterate::TranslitRow{{transliterate::Transliteration{}}, "o"},
                 "0A 00 12 01 6F"),
      write_case("empty request message", google::protobuf::Empty{}, ""),
  };
}

class WriteTest : public ::testing::TestWithParam<WriteCase> {};

// EXPECT rather than ASSERT, so the read-back check still runs when the bytes differ.
TEST_P(WriteTest, BytesAndReadBack) {
  const auto& c = GetParam();
  std::string bytes = c.encode();
  EXPECT_EQ(hex(bytes), c.expected);
  EXPECT_TRUE(c.reads_back(bytes));
}

// Test names must be identifiers, so every non-alphanumeric character becomes '_'; case names must
// stay distinct after that.
INSTANTIATE_TEST_SUITE_P(Codec, WriteTest, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Codec, AppendsToExistingBuffer) {
  std::string out = "xy";
  // encode(out) appends, so the earlier "xy" stays as 78 79 in front.
  pb::text_extract::TextPage{3, "abc"}.encode(out);
  EXPECT_EQ(hex(out), "78 79 08 03 12 03 61 62 63");
}

TEST(Codec, OptionalStringAbsentAndPresentEmptyStayApart) {
  auto present = pb::language_detection::LanguageDetectReply::decode(unhex("0A 00 18 AC 02"));
  auto absent = pb::language_detection::LanguageDetectReply::decode(unhex("18 AC 02"));
  ASSERT_TRUE(present.ok());
  ASSERT_TRUE(absent.ok());
  ASSERT_TRUE(present->language.has_value());
  EXPECT_EQ(*present->language, "");
  EXPECT_FALSE(absent->language.has_value());
  // The field after the optional string is still read correctly in the present-empty case.
  EXPECT_EQ(present->length, 300u);
}

// One reader run: the error text, or nothing when the bytes were accepted.
using Reader = std::function<std::optional<std::string>(const std::string&)>;

template <class M>
Reader reader() {
  // On failure the text comes from DecodeError::to_string: the prefix, the field path, then the
  // reason.
  return [](const std::string& bytes) -> std::optional<std::string> {
    auto d = M::decode(bytes);
    if (d.ok()) return std::nullopt;
    return d.error().to_string();
  };
}

struct ReadCase {
  const char* name;
  Reader read;
  std::string bytes;
  std::optional<std::string> error;  // nullopt: accepted
};

// The fixed start of every decode error text, as DecodeErrorText confirms.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Groups nest correctly, so only depth can reject the result: 100 levels are accepted and 101 hit
// the recursion limit.
std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += '\x2B';  // start group, tag 5
  for (int i = 0; i < depth; ++i) s += '\x2C';  // end group, tag 5
  return s;
}

std::vector<ReadCase> read_cases() {
  using namespace pb;
  using TR = translation::TranslationRequest;
  using TRep = translation::TranslationReply;
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // Field paths run from the innermost field outward. Key errors carry no path, and their checks
  // run in a fixed order: size, then wire type, then tag. 80 80 80 80 10 is 16 << 28 = 4294967296,
  // over 32 bits. FF FF FF FF 7F is 2^35 - 1 = 34359738367, whose low three bits would also be the
  // bad wire type 7, yet the size error is reported. Byte 07 has both tag 0 and wire type 7, and
  // the wire type is reported. A varint may have at most ten bytes, and the tenth may be at most
  // 01.
  return {
      {"invalid utf8 in request", reader<TR>(), unhex("0A 02 C3 28"),
       kPrefix + "TranslationRequest.text: " + not_utf8},
      {"invalid utf8 three deep", reader<transliterate::TranslitReply>(), unhex("0A 05 0A 03 1A 01 FF"),
       kPrefix + "Transliteration.text: TranslitRow.transliterations: TranslitReply.data: " + not_utf8},
      {"string as varint", reader<TR>(), unhex("10 01"),
       kPrefix + "TranslationRequest.from: invalid wire type: Varint (expected LengthDelimited)"},
      {"uint32 as length-delimited", reader<text_extract::TextPage>(), unhex("0A 00"),
       kPrefix + "TextPage.number: invalid wire type: LengthDelimited (expected Varint)"},
      {"double as varint", reader<ner::Entity>(), unhex("18 01"),
       kPrefix + "Entity.score: invalid wire type: Varint (expected SixtyFourBit)"},
      {"message as thirty-two bit", reader<TRep>(), unhex("0D 00 00 00 00"),
       kPrefix + "TranslationReply.translations: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"known tag with end group", reader<TR>(), unhex("0C"),
       kPrefix + "TranslationRequest.text: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"known tag with start group", reader<TRep>(), unhex("13"),
       kPrefix + "TranslationReply.duration: invalid wire type: StartGroup (expected Varint)"},
      {"key above 32 bits", reader<TR>(), unhex("80 80 80 80 10"), kPrefix + "invalid key value: 4294967296"},
      {"wire type 6", reader<TR>(), unhex("0E"), kPrefix + "invalid wire type value: 6"},
      {"wire type 7 before tag 0", reader<TR>(), unhex("07"), kPrefix + "invalid wire type value: 7"},
      {"tag 0", reader<TR>(), unhex("02 00"), kPrefix + "invalid tag value: 0"},
      {"key size checked before wire type", reader<TR>(), unhex("FF FF FF FF 7F"),
       kPrefix + "invalid key value: 34359738367"},
      {"truncated key", reader<TR>(), unhex("80"), kPrefix + "invalid varint"},
      {"varint of eleven bytes", reader<TRep>(), unhex("10 FF FF FF FF FF FF FF FF FF FF 01"),
       kPrefix + "TranslationReply.duration: invalid varint"},
      {"tenth varint byte above 1", reader<TRep>(), unhex("10 FF FF FF FF FF FF FF FF FF 02"),
       kPrefix + "TranslationReply.duration: invalid varint"},
      {"truncated integer", reader<TRep>(), unhex("18 80"), kPrefix + "TranslationReply.length: invalid varint"},
      {"truncated string length", reader<TR>(), unhex("0A"), kPrefix + "TranslationRequest.text: invalid varint"},
      {"string past the end", reader<TR>(), unhex("0A 05 61"), kPrefix + "TranslationRequest.text: buffer underflow"},
      {"double past the end", reader<ner::Entity>(), unhex("19 00 00 00"), kPrefix + "Entity.score: buffer underflow"},
      {"nested length past the end", reader<TRep>(), unhex("0A 05 0A"),
       kPrefix + "TranslationReply.translations: buffer underflow"},
      {"nested field past its message", reader<TRep>(), unhex("0A 02 0A 03 61 62 63"),
       kPrefix + "TranslationReply.translations: delimited length exceeded"},
      {"nested field past the buffer", reader<TRep>(), unhex("0A 02 0A 05 61"),
       kPrefix + "TranslationChunk.source: TranslationReply.translations: buffer underflow"},
      {"bad key inside nested", reader<TRep>(), unhex("0A 01 80"),
       kPrefix + "TranslationReply.translations: invalid varint"},
      {"bad unknown field inside nested", reader<TRep>(), unhex("0A 02 2A 05"),
       kPrefix + "TranslationReply.translations: buffer underflow"},
      {"lone end group", reader<TR>(), unhex("2C"), kPrefix + "unexpected end group tag"},
      {"end group of another tag", reader<TR>(), unhex("2B 34"), kPrefix + "unexpected end group tag"},
      {"group without end", reader<TR>(), unhex("2B 08 01"), kPrefix + "invalid varint"},
      {"unknown length-delimited past the end", reader<TR>(), unhex("2A 05 00"), kPrefix + "buffer underflow"},
      {"unknown fixed64 past the end", reader<TR>(), unhex("29 00 00"), kPrefix + "buffer underflow"},
      {"unknown fixed32 past the end", reader<TR>(), unhex("2D 00"), kPrefix + "buffer underflow"},
      {"unknown fields of every kind", reader<TR>(),
       unhex("28 96 01 29 01 02 03 04 05 06 07 08 2D 01 02 03 04 2A 02 FF FF 2B 08 01 2A 00 2C 0A 01 61"),
       std::nullopt},
      {"100 nested groups", reader<TR>(), nested_groups(100), std::nullopt},
      {"101 nested groups", reader<TR>(), nested_groups(101), kPrefix + "recursion limit reached"},
      {"ten-byte varint", reader<TRep>(), unhex("10 FF FF FF FF FF FF FF FF FF 01"), std::nullopt},
      {"empty skips fields", reader<google::protobuf::Empty>(), unhex("0A 03 61 62 63 10 05 2B 2C"), std::nullopt},
      {"empty skips but checks keys", reader<google::protobuf::Empty>(), unhex("0A 01 61 00"),
       kPrefix + "invalid tag value: 0"},
      {"empty checks unknown lengths", reader<google::protobuf::Empty>(), unhex("0A 04 61"),
       kPrefix + "buffer underflow"},
      {"overlong utf8", reader<TR>(), unhex("0A 02 C0 80"), kPrefix + "TranslationRequest.text: " + not_utf8},
      {"surrogate utf8", reader<TR>(), unhex("0A 03 ED A0 80"), kPrefix + "TranslationRequest.text: " + not_utf8},
      {"utf8 above U+10FFFF", reader<TR>(), unhex("0A 04 F4 90 80 80"),
       kPrefix + "TranslationRequest.text: " + not_utf8},
      {"truncated utf8 sequence", reader<TR>(), unhex("0A 02 E2 82"), kPrefix + "TranslationRequest.text: " + not_utf8},
      {"four-byte utf8", reader<TR>(), unhex("0A 04 F0 9F 98 80"), std::nullopt},
      {"optional string checked", reader<language_detection::LanguageDetectReply>(), unhex("0A 01 FF"),
       kPrefix + "LanguageDetectReply.language: " + not_utf8},
      {"repeated string checked", reader<transliterate::TranslitReverseRequest>(), unhex("0A 01 61 0A 01 FF"),
       kPrefix + "TranslitReverseRequest.texts: " + not_utf8},
  };
}

class ReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, Outcome) {
  const auto& c = GetParam();
  auto got = c.read(c.bytes);
  if (c.error) {
    // ASSERT stops the test here, so *got is never read when it is empty.
    ASSERT_TRUE(got.has_value()) << "accepted";
    EXPECT_EQ(*got, *c.error);
  } else {
    // The streamed message is evaluated only when the expectation fails, that is when got holds an
    // error, so *got always has a value.
    EXPECT_FALSE(got.has_value()) << *got;
  }
}

INSTANTIATE_TEST_SUITE_P(Codec, ReadTest, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// In start's bytes 85 80 80 80 10 the varint is 5 + (16 << 28) = 4294967301; keeping the low 32
// bits leaves 5.
TEST(Codec, ReadValues) {
  // Last occurrence wins for singular fields; uint32 keeps the low 32 bits.
  auto lang = pb::language_detection::Language::decode(unhex("0A 01 61 0A 01 62 10 85 80 80 80 10 18 07"));
  ASSERT_TRUE(lang.ok());
  EXPECT_EQ(lang->language, "b");
  EXPECT_EQ(lang->start, 5u);
  EXPECT_EQ(lang->end, 7u);

  // Repeated message fields append in order: "0A 00" adds a default chunk with an empty source,
  // while duration takes its last value, 6.
  auto reply = pb::translation::TranslationReply::decode(unhex("0A 03 0A 01 61 10 05 0A 00 10 06"));
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->translations.size(), 2u);
  EXPECT_EQ(reply->translations[0].source, "a");
  EXPECT_EQ(reply->translations[1].source, "");
  EXPECT_EQ(reply->duration, 6u);

  // Unknown fields are dropped, not written again.
  auto req = pb::translation::TranslationRequest::decode(unhex("28 01 0A 01 61 2A 01 62"));
  ASSERT_TRUE(req.ok());
  // Only field 1 remains in the output; the unknown fields 5 seen while reading are gone.
  EXPECT_EQ(hex(req->encode()), "0A 01 61");
}

TEST(Codec, DecodeErrorText) {
  rpc::DecodeError e{"buffer underflow", {"A.b", "C.d"}};
  // to_string joins the prefix, each path entry in the given order and the reason with ": ".
  EXPECT_EQ(e.to_string(), "failed to decode Protobuf message: A.b: C.d: buffer underflow");
}

}  // namespace
