// The message readers of every type, against libprotobuf's generated code.
// The first byte picks the type; the rest is the message. Aborts when
//   - a message we read does not read back the same from our own encoding;
//   - ours and libprotobuf both read a message but disagree on its fields;
//   - one of the two reads a message that the other refuses, unless the
//     refusal is one the wire format leaves to each reader (listed below).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "language_detection.pb.h"
#include "ner.pb.h"
#include "rpc/pb/empty.hpp"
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

[[noreturn]] void fail(const char* what, std::string_view type, std::string_view detail) {
  std::fprintf(stderr, "protobuf_fuzz: %s: %.*s: %.*s\n", what, static_cast<int>(type.size()), type.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Refusals of ours that libprotobuf does not make: the reading rules of this
// program are stricter in these places, on purpose.
bool stricter_on_purpose(const std::string& description) {
  return description.starts_with("invalid wire type: ")    // libprotobuf keeps such a field as unknown
         || description.starts_with("invalid key value: ")    // keys above 32 bits
         || description == "invalid varint"                // a tenth byte above 1
         || description == "recursion limit reached"       // counted from the outermost message
         || description == "unexpected end group tag";     // libprotobuf stops there, a success
}

// The same message with every key and length in its shortest varint, for
// libprotobuf, which refuses keys over 5 bytes and lengths over 5 bytes that
// the wire format (and our reader) allows. Walks nested messages by the
// schema; nothing when the bytes do not walk.
struct Canonical {
  std::string_view in;
  std::size_t pos = 0;

  bool varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= in.size()) return false;
      auto b = static_cast<unsigned char>(in[pos++]);
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  static void put(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // Fields up to `end`, or up to the end group of `group_tag` when it is not 0.
  bool fields(const google::protobuf::Descriptor* type, std::size_t end, std::uint64_t group_tag, int depth,
              std::string& out) {
    if (depth > 100) return false;
    while (pos < end) {
      std::uint64_t key;
      if (!varint(key) || pos > end) return false;
      std::uint64_t tag = key >> 3;
      int wt = static_cast<int>(key & 7);
      if (wt == 4) {
        if (tag != group_tag) return false;
        put(out, key);
        return true;
      }
      put(out, key);
      const google::protobuf::FieldDescriptor* field =
          type && tag <= 0x1FFFFFFF ? type->FindFieldByNumber(static_cast<int>(tag)) : nullptr;
      switch (wt) {
        case 0: {
          std::uint64_t v;
          if (!varint(v)) return false;
          put(out, v);
          break;
        }
        case 1:
        case 5: {
          std::size_t n = wt == 1 ? 8 : 4;
          if (end - pos < n) return false;
          out.append(in.substr(pos, n));
          pos += n;
          break;
        }
        case 2: {
          std::uint64_t n;
          if (!varint(n) || n > end - pos) return false;
          if (field && field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
            std::string nested;
            if (!fields(field->message_type(), pos + n, 0, depth + 1, nested)) return false;
            put(out, nested.size());
            out += nested;
          } else {
            put(out, n);
            out.append(in.substr(pos, n));
            pos += n;
          }
          break;
        }
        case 3:
          if (!fields(nullptr, end, tag, depth + 1, out)) return false;
          break;
        default:
          return false;
      }
      if (pos > end) return false;  // a value ran past its message
    }
    return group_tag == 0;
  }
};

std::optional<std::string> canonical(const google::protobuf::Descriptor* type, std::string_view bytes) {
  Canonical c{bytes};
  std::string out;
  if (!c.fields(type, bytes.size(), 0, 0, out)) return std::nullopt;
  return out;
}

// Presence of the one optional field, which comparing values alone misses.
template <class Ours, class Reference>
bool same_presence(const Ours&, const Reference&) {
  return true;
}
bool same_presence(const pb::language_detection::LanguageDetectReply& ours,
                   const ::language_detection::LanguageDetectReply& reference) {
  return ours.language.has_value() == reference.has_language();
}

template <class Ours, class Reference>
void check(std::string_view name, std::string_view bytes) {
  auto ours = Ours::decode(bytes);
  Reference reference;
  const bool reference_ok = reference.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));

  if (!ours.ok()) {
    const std::string text = ours.error().to_string();
    if (!text.starts_with("failed to decode Protobuf message: ")) fail("bad error text", name, text);
    if (reference_ok && !stricter_on_purpose(ours.error().description))
      fail("we refuse what libprotobuf reads", name, text);
    return;
  }

  // Our own writer and reader agree.
  std::string encoded = ours->encode();
  auto again = Ours::decode(encoded);
  if (!again.ok()) fail("our encoding does not read back", name, again.error().to_string());
  // By bytes, not by ==: a NaN score is not equal to itself.
  if (again->encode() != encoded) fail("our encoding reads back different", name, encoded);

  if (!reference_ok) {
    auto shortest = canonical(Reference::descriptor(), bytes);
    if (!shortest) fail("we read what does not walk", name, "");
    if (!reference.ParseFromString(*shortest)) fail("we read what libprotobuf refuses", name, *shortest);
  }
  // Same fields: libprotobuf's reading of our encoding against its own
  // reading of the input (whose unknown fields we drop, as we should).
  reference.DiscardUnknownFields();
  Reference from_ours;
  if (!from_ours.ParseFromString(encoded)) fail("libprotobuf refuses our encoding", name, encoded);
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differ;
  differ.set_field_comparator(&comparator);
  // Fields at their defaults count as set: a double of -0.0, which libprotobuf
  // keeps and our writer leaves out as equal to 0.0, compares as 0.0.
  differ.set_message_field_comparison(google::protobuf::util::MessageDifferencer::EQUIVALENT);
  std::string report;
  differ.ReportDifferencesToString(&report);
  if (!differ.Compare(reference, from_ours)) fail("fields differ from libprotobuf's", name, report);
  if (!same_presence(*ours, reference)) fail("presence differs from libprotobuf's", name, "");
}

using Check = void (*)(std::string_view, std::string_view);

struct Type {
  const char* name;
  Check check;
};

#define LH_TYPE(ns, T) Type{#ns "." #T, [](std::string_view n, std::string_view b) { check<pb::ns::T, ::ns::T>(n, b); }}

const Type kTypes[] = {
    Type{"google.protobuf.Empty",
         [](std::string_view n, std::string_view b) { check<pb::google::protobuf::Empty, google::protobuf::Empty>(n, b); }},
    LH_TYPE(translation, TranslationRequest),
    LH_TYPE(translation, TranslationChunk),
    LH_TYPE(translation, TranslationReply),
    LH_TYPE(translation, Language),
    LH_TYPE(translation, LanguagesReply),
    LH_TYPE(summarization, SummarizationRequest),
    LH_TYPE(summarization, SummarizationReply),
    LH_TYPE(ner, EntityRecognitionRequest),
    LH_TYPE(ner, Entity),
    LH_TYPE(ner, EntityRecognitionReply),
    LH_TYPE(ner, Language),
    LH_TYPE(ner, LanguagesReply),
    LH_TYPE(language_detection, LanguageDetectRequest),
    LH_TYPE(language_detection, LanguageDetectReply),
    LH_TYPE(language_detection, Language),
    LH_TYPE(language_detection, LanguageManyDetectReply),
    LH_TYPE(transliterate, TranslitRequest),
    LH_TYPE(transliterate, TranslitReverseRequest),
    LH_TYPE(transliterate, Transliteration),
    LH_TYPE(transliterate, TranslitRow),
    LH_TYPE(transliterate, TranslitReply),
    LH_TYPE(transliterate, Language),
    LH_TYPE(transliterate, LanguagesReply),
    LH_TYPE(text_extract, TextExtractRequest),
    LH_TYPE(text_extract, TextPage),
    LH_TYPE(text_extract, TextExtractReply),
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libprotobuf logs every refused string; the fuzzer does not need to read them.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Type& type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  type.check(type.name, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
