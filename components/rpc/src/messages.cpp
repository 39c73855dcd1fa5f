// Writers and readers of every message of the six packages.
#include "rpc/pb/empty.hpp"
#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"
#include "wire.hpp"

namespace {

using rpc::DecodeError;
using namespace rpc::wire;

// Builds a message from wire bytes. It starts from a default-constructed M and reads the top-level
// fields with kRecursionLimit as the nesting budget. Each field goes to the merge_field overload
// for M, which argument-dependent lookup finds in M's own namespace when the template is
// instantiated. On any failure the partly filled message is dropped and only the error is
// returned. Fields absent from the bytes keep their default values.
template <class M>
rpc::Decoded<M> decode_message(std::string_view bytes) {
  Reader r(bytes);
  M m;
  DecodeError e;
  // The callback receives the tag, the wire type, the reader positioned at the field's value and
  // the remaining budget. Returning false stops reading and leaves the cause in the error.
  bool ok = read_fields(r, kRecursionLimit, e, [&](std::uint32_t tag, int wt, Reader& rr, int budget, DecodeError& ee) {
    return merge_field(m, tag, wt, rr, budget, ee);
  });
  if (!ok) return runtime::err(std::move(e));
  return m;
}

// Reads one length-delimited occurrence of a repeated message field into a fresh M and appends it.
// The caller's budget is passed to read_nested, so nesting is bounded across levels. If the inner
// read fails, nothing is appended and false is returned.
template <class M>
bool read_repeated_message(Reader& r, int wt, int budget, std::vector<M>& out, DecodeError& e) {
  M m;
  bool ok = read_nested(r, wt, budget, e, [&](std::uint32_t tag, int ft, Reader& rr, int b, DecodeError& ee) {
    return merge_field(m, tag, ft, rr, b, ee);
  });
  if (!ok) return false;
  out.push_back(std::move(m));
  return true;
}

// Each occurrence of the tag adds one element in wire order: three occurrences holding "a", "" and
// "b" give a vector of those three strings. A failed read appends nothing.
inline bool read_repeated_string(Reader& r, int wt, std::vector<std::string>& out, DecodeError& e) {
  std::string s;
  if (!read_string(r, wt, s, e)) return false;
  out.push_back(std::move(s));
  return true;
}

}  // namespace

// Gives Type its static decode. A merge_field overload for Type must exist in Type's namespace, or
// the instantiation of decode_message will not compile.
#define LH_DECODE(Type) \
  rpc::Decoded<Type> Type::decode(std::string_view bytes) { return decode_message<Type>(bytes); }

// ---------------------------------------------------------------- Empty
namespace pb::google::protobuf {
// Empty declares no fields, so every tag goes to skip_field. Bytes that contain only fields that
// skip correctly decode to an Empty.
static bool merge_field(Empty&, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  return skip_field(r, wt, tag, budget, e);
}
LH_DECODE(Empty)
}  // namespace pb::google::protobuf

// ---------------------------------------------------------------- translation
namespace pb::translation {

// Fields are written in tag order. Decoding does not depend on that order, because each field is
// matched by its tag.
void TranslationRequest::encode(std::string& out) const {
  put_string(out, 1, text);
  put_string(out, 2, from);
  put_string(out, 3, to);
}
// Maps each known tag to its member and gives in_field the reader's outcome along with the
// qualified field name. Tags not listed go to skip_field instead of failing, and they use up the
// same budget.
static bool merge_field(TranslationRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.text, e), e, "TranslationRequest.text");
    case 2: return in_field(read_string(r, wt, m.from, e), e, "TranslationRequest.from");
    case 3: return in_field(read_string(r, wt, m.to, e), e, "TranslationRequest.to");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslationRequest)

void TranslationChunk::encode(std::string& out) const {
  put_string(out, 1, source);
  put_string(out, 2, translation);
}
static bool merge_field(TranslationChunk& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.source, e), e, "TranslationChunk.source");
    case 2: return in_field(read_string(r, wt, m.translation, e), e, "TranslationChunk.translation");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslationChunk)

void TranslationReply::encode(std::string& out) const {
  for (const auto& c : translations) put_message(out, 1, c);
  // duration and length are written with put_uint and read back as 64-bit values below.
  put_uint(out, 2, duration);
  put_uint(out, 3, length);
}
static bool merge_field(TranslationReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    // Every occurrence of tag 1 appends one chunk, so the order of the chunks on the wire is kept.
    case 1: return in_field(read_repeated_message(r, wt, budget, m.translations, e), e, "TranslationReply.translations");
    case 2: return in_field(read_uint64(r, wt, m.duration, e), e, "TranslationReply.duration");
    case 3: return in_field(read_uint64(r, wt, m.length, e), e, "TranslationReply.length");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslationReply)

void Language::encode(std::string& out) const {
  // Each of the four packages that has a type named Language defines its own encode and
  // merge_field for it. The namespace keeps these overloads apart.
  put_string(out, 1, language);
  put_string(out, 2, code);
}
static bool merge_field(Language& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.language, e), e, "Language.language");
    case 2: return in_field(read_string(r, wt, m.code, e), e, "Language.code");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Language)

void LanguagesReply::encode(std::string& out) const {
  // A reply with no languages writes no bytes at all and decodes back to an empty list.
  for (const auto& l : data) put_message(out, 1, l);
}
static bool merge_field(LanguagesReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.data, e), e, "LanguagesReply.data");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguagesReply)

}  // namespace pb::translation

// ---------------------------------------------------------------- summarization
namespace pb::summarization {

void SummarizationRequest::encode(std::string& out) const {
  put_string(out, 1, text);
  put_string(out, 2, model);
}
static bool merge_field(SummarizationRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.text, e), e, "SummarizationRequest.text");
    case 2: return in_field(read_string(r, wt, m.model, e), e, "SummarizationRequest.model");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(SummarizationRequest)

void SummarizationReply::encode(std::string& out) const {
  put_string(out, 1, summary);
  put_uint(out, 2, duration);
  put_uint(out, 3, length);
}
static bool merge_field(SummarizationReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.summary, e), e, "SummarizationReply.summary");
    case 2: return in_field(read_uint64(r, wt, m.duration, e), e, "SummarizationReply.duration");
    case 3: return in_field(read_uint64(r, wt, m.length, e), e, "SummarizationReply.length");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(SummarizationReply)

}  // namespace pb::summarization

// ---------------------------------------------------------------- ner
namespace pb::ner {

void EntityRecognitionRequest::encode(std::string& out) const {
  put_string(out, 1, text);
  put_string(out, 2, language);
}
static bool merge_field(EntityRecognitionRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.text, e), e, "EntityRecognitionRequest.text");
    case 2: return in_field(read_string(r, wt, m.language, e), e, "EntityRecognitionRequest.language");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(EntityRecognitionRequest)

void Entity::encode(std::string& out) const {
  put_string(out, 1, tag);
  put_string(out, 2, entity);
  // score is written with put_double and read with read_double, so both sides use the same
  // eight-byte field.
  put_double(out, 3, score);
}
static bool merge_field(Entity& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.tag, e), e, "Entity.tag");
    case 2: return in_field(read_string(r, wt, m.entity, e), e, "Entity.entity");
    case 3: return in_field(read_double(r, wt, m.score, e), e, "Entity.score");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Entity)

void EntityRecognitionReply::encode(std::string& out) const {
  for (const auto& x : entities) put_message(out, 1, x);
}
static bool merge_field(EntityRecognitionReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.entities, e), e, "EntityRecognitionReply.entities");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(EntityRecognitionReply)

void Language::encode(std::string& out) const {
  put_string(out, 1, language);
  put_string(out, 2, code);
}
static bool merge_field(Language& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.language, e), e, "Language.language");
    case 2: return in_field(read_string(r, wt, m.code, e), e, "Language.code");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Language)

void LanguagesReply::encode(std::string& out) const {
  for (const auto& l : data) put_message(out, 1, l);
}
static bool merge_field(LanguagesReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.data, e), e, "LanguagesReply.data");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguagesReply)

}  // namespace pb::ner

// ---------------------------------------------------------------- language_detection
namespace pb::language_detection {

void LanguageDetectRequest::encode(std::string& out) const { put_string(out, 1, text); }
static bool merge_field(LanguageDetectRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.text, e), e, "LanguageDetectRequest.text");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguageDetectRequest)

void LanguageDetectReply::encode(std::string& out) const {
  // language is optional. It is written only when engaged, and with put_bytes_always, not
  // put_string. A nullopt writes nothing, so the reader leaves the field disengaged.
  if (language) put_bytes_always(out, 1, *language);
  put_uint(out, 2, duration);
  put_uint(out, 3, length);
}
static bool merge_field(LanguageDetectReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: {
      // Any occurrence of tag 1 engages the optional before its value is read, so a zero-length
      // value decodes to an engaged empty string. A second occurrence reads into the string that
      // already exists and does not create a new one.
      if (!m.language) m.language.emplace();
      return in_field(read_string(r, wt, *m.language, e), e, "LanguageDetectReply.language");
    }
    case 2: return in_field(read_uint64(r, wt, m.duration, e), e, "LanguageDetectReply.duration");
    case 3: return in_field(read_uint64(r, wt, m.length, e), e, "LanguageDetectReply.length");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguageDetectReply)

void Language::encode(std::string& out) const {
  put_string(out, 1, language);
  // Unlike the other Language types, this one carries start and end offsets in place of a code.
  // They are read with read_uint32, so the Language types of the different packages cannot be
  // swapped on the wire.
  put_uint(out, 2, start);
  put_uint(out, 3, end);
}
static bool merge_field(Language& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.language, e), e, "Language.language");
    case 2: return in_field(read_uint32(r, wt, m.start, e), e, "Language.start");
    case 3: return in_field(read_uint32(r, wt, m.end, e), e, "Language.end");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Language)

void LanguageManyDetectReply::encode(std::string& out) const {
  for (const auto& l : languages) put_message(out, 1, l);
  put_uint(out, 2, duration);
  put_uint(out, 3, length);
}
static bool merge_field(LanguageManyDetectReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    // Each detected language is one nested occurrence of tag 1, and these come before duration and
    // length in the written bytes.
    case 1: return in_field(read_repeated_message(r, wt, budget, m.languages, e), e, "LanguageManyDetectReply.languages");
    case 2: return in_field(read_uint64(r, wt, m.duration, e), e, "LanguageManyDetectReply.duration");
    case 3: return in_field(read_uint64(r, wt, m.length, e), e, "LanguageManyDetectReply.length");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguageManyDetectReply)

}  // namespace pb::language_detection

// ---------------------------------------------------------------- transliterate
namespace pb::transliterate {

void TranslitRequest::encode(std::string& out) const {
  // Each text, including an empty one, is written with put_bytes_always as its own occurrence of
  // tag 1. read_repeated_string turns each occurrence back into one element, which keeps the order
  // of the list.
  for (const auto& t : texts) put_bytes_always(out, 1, t);
}
static bool merge_field(TranslitRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_string(r, wt, m.texts, e), e, "TranslitRequest.texts");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslitRequest)

void TranslitReverseRequest::encode(std::string& out) const {
  for (const auto& t : texts) put_bytes_always(out, 1, t);
  // from_language comes after all the texts. Because fields are matched by tag, the reader accepts
  // them in any order.
  put_string(out, 2, from_language);
}
static bool merge_field(TranslitReverseRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_string(r, wt, m.texts, e), e, "TranslitReverseRequest.texts");
    case 2: return in_field(read_string(r, wt, m.from_language, e), e, "TranslitReverseRequest.from_language");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslitReverseRequest)

void Transliteration::encode(std::string& out) const {
  put_string(out, 1, language);
  put_string(out, 2, code);
  put_string(out, 3, text);
}
static bool merge_field(Transliteration& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.language, e), e, "Transliteration.language");
    case 2: return in_field(read_string(r, wt, m.code, e), e, "Transliteration.code");
    case 3: return in_field(read_string(r, wt, m.text, e), e, "Transliteration.text");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Transliteration)

void TranslitRow::encode(std::string& out) const {
  // TranslitReply holds rows and each row holds transliterations, so this read is two levels deep
  // and each level uses the budget passed down from decode_message.
  for (const auto& t : transliterations) put_message(out, 1, t);
  put_string(out, 2, original);
}
static bool merge_field(TranslitRow& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.transliterations, e), e, "TranslitRow.transliterations");
    // original sits beside the list of transliterations for the same row.
    case 2: return in_field(read_string(r, wt, m.original, e), e, "TranslitRow.original");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslitRow)

void TranslitReply::encode(std::string& out) const {
  for (const auto& row : data) put_message(out, 1, row);
}
static bool merge_field(TranslitReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.data, e), e, "TranslitReply.data");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TranslitReply)

void Language::encode(std::string& out) const {
  put_string(out, 1, language);
  put_string(out, 2, code);
}
static bool merge_field(Language& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.language, e), e, "Language.language");
    case 2: return in_field(read_string(r, wt, m.code, e), e, "Language.code");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(Language)

void LanguagesReply::encode(std::string& out) const {
  for (const auto& l : data) put_message(out, 1, l);
}
static bool merge_field(LanguagesReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.data, e), e, "LanguagesReply.data");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(LanguagesReply)

}  // namespace pb::transliterate

// ---------------------------------------------------------------- text_extract
namespace pb::text_extract {

void TextExtractRequest::encode(std::string& out) const { put_string(out, 1, path); }
static bool merge_field(TextExtractRequest& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_string(r, wt, m.path, e), e, "TextExtractRequest.path");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TextExtractRequest)

void TextPage::encode(std::string& out) const {
  // number is written with put_uint and read back with read_uint32.
  put_uint(out, 1, number);
  put_string(out, 2, text);
}
static bool merge_field(TextPage& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_uint32(r, wt, m.number, e), e, "TextPage.number");
    case 2: return in_field(read_string(r, wt, m.text, e), e, "TextPage.text");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TextPage)

void TextExtractReply::encode(std::string& out) const {
  for (const auto& p : pages) put_message(out, 1, p);
  // pages come first and path last. When decoding, tag 1 appends one page per occurrence and tag 2
  // fills path.
  put_string(out, 2, path);
}
static bool merge_field(TextExtractReply& m, std::uint32_t tag, int wt, Reader& r, int budget, DecodeError& e) {
  switch (tag) {
    case 1: return in_field(read_repeated_message(r, wt, budget, m.pages, e), e, "TextExtractReply.pages");
    case 2: return in_field(read_string(r, wt, m.path, e), e, "TextExtractReply.path");
    default: return skip_field(r, wt, tag, budget, e);
  }
}
LH_DECODE(TextExtractReply)

}  // namespace pb::text_extract
