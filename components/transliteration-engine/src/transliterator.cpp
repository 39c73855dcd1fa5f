/*
 * Builds a Transliterator from a language, a code and four replacement tables, and compiles the
 * passes of each direction into a detail::Direction plan once, in the constructor. translit then
 * only picks one of the two plans and runs it. The builder holds each field in an optional and
 * copies them into a Transliterator only when every field has been set. Equality compares the
 * stored fields and ignores the compiled plans, which are built from those fields.
 */
#include "scriptshift/transliterator.hpp"

#include "plan.hpp"
#include "scriptshift/passes.hpp"

namespace scriptshift::transliterator {

Transliterator::Transliterator(std::string language, std::string code, ReplacementTable mapping,
                               std::optional<ReplacementTable> pre_processor_mapping,
                               std::optional<ReplacementTable> reverse_specific_mapping,
                               std::optional<ReplacementTable> reverse_specific_pre_processor_mapping)
    : language(std::move(language)),
      code(std::move(code)),
      mapping(std::move(mapping)),
      pre_processor_mapping(std::move(pre_processor_mapping)),
      reverse_specific_mapping(std::move(reverse_specific_mapping)),
      reverse_specific_pre_processor_mapping(std::move(reverse_specific_pre_processor_mapping)) {
  // The fields are const, so the plans made from them never go stale.
  to_latin_ = std::make_shared<const detail::Direction>(
      detail::Direction::compile(passes::direction_passes(*this, false), 0));
  // Latin to script begins with the passes that flatten the pack's own letters.
  std::size_t flatten = (this->reverse_specific_mapping ? this->reverse_specific_mapping->size() : 0) +
                        (this->reverse_specific_pre_processor_mapping
                             ? this->reverse_specific_pre_processor_mapping->size()
                             : 0);
  // The leading passes of the Latin-to-script direction are counted as the sizes of the two
  // reverse-specific tables, and a missing table counts as zero. Armenian, with 2 and 2 pairs,
  // gets a prefix of 4, and latin1, with 46 and 17, gets 63. Direction uses this count to build a
  // second plan that skips those passes.
  from_latin_ = std::make_shared<const detail::Direction>(
      detail::Direction::compile(passes::direction_passes(*this, true), flatten));
}

std::string Transliterator::translit(std::string_view text, bool reverse) const {
  // When `reverse` is true, the Latin-to-script plan runs; otherwise the script-to-Latin plan
  // runs. Both are fixed at construction, so this call only reads them.
  return (reverse ? from_latin_ : to_latin_)->run(text);
}

bool Transliterator::operator==(const Transliterator& other) const {
  // The plans are left out because they follow from these fields. Two values that compare equal
  // therefore give the same results.
  return language == other.language && code == other.code && mapping == other.mapping &&
         pre_processor_mapping == other.pre_processor_mapping &&
         reverse_specific_mapping == other.reverse_specific_mapping &&
         reverse_specific_pre_processor_mapping == other.reverse_specific_pre_processor_mapping;
}

std::string TransliteratorBuilderError::to_string() const {
  // Only UninitializedField wraps the stored name in backticks, which gives, for example, "`code`
  // must be initialized". Every other kind returns its text unchanged.
  if (kind == Kind::UninitializedField) return "`" + text + "` must be initialized";
  return text;
}

TransliteratorBuilder& TransliteratorBuilder::language(std::string value) {
  language_ = std::move(value);
  return *this;
}
TransliteratorBuilder& TransliteratorBuilder::code(std::string value) {
  code_ = std::move(value);
  return *this;
}
TransliteratorBuilder& TransliteratorBuilder::mapping(ReplacementTable value) {
  mapping_ = std::move(value);
  return *this;
}
TransliteratorBuilder& TransliteratorBuilder::pre_processor_mapping(std::optional<ReplacementTable> value) {
  // The field is an optional holding an optional. Passing std::nullopt here still marks the field
  // as set, so build accepts it as "this table is absent". A field never called stays empty and is
  // reported as missing.
  pre_processor_mapping_.emplace(std::move(value));
  return *this;
}
TransliteratorBuilder& TransliteratorBuilder::reverse_specific_mapping(std::optional<ReplacementTable> value) {
  reverse_specific_mapping_.emplace(std::move(value));
  return *this;
}
TransliteratorBuilder& TransliteratorBuilder::reverse_specific_pre_processor_mapping(
    std::optional<ReplacementTable> value) {
  reverse_specific_pre_processor_mapping_.emplace(std::move(value));
  return *this;
}

// The fields are checked in declaration order, so only the first unset one is named. build is
// const and copies the values out, so the builder can be used again.
runtime::Result<Transliterator, TransliteratorBuilderError> TransliteratorBuilder::build() const {
  auto missing = [](const char* name) {
    return runtime::err(TransliteratorBuilderError{TransliteratorBuilderError::Kind::UninitializedField, name});
  };
  if (!language_) return missing("language");
  if (!code_) return missing("code");
  if (!mapping_) return missing("mapping");
  if (!pre_processor_mapping_) return missing("pre_processor_mapping");
  if (!reverse_specific_mapping_) return missing("reverse_specific_mapping");
  if (!reverse_specific_pre_processor_mapping_) return missing("reverse_specific_pre_processor_mapping");
  return Transliterator(*language_, *code_, *mapping_, *pre_processor_mapping_, *reverse_specific_mapping_,
                        *reverse_specific_pre_processor_mapping_);
}

}  // namespace scriptshift::transliterator
