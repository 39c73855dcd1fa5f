#pragma once
// One language pack ready for use: its name, code and ordered replacement
// tables, and the two directions between the pack's letters and Latin.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace scriptshift::transliterator {

// Script side first, Latin side second.
using ReplacementPair = std::pair<std::string, std::string>;
using ReplacementTable = std::vector<ReplacementPair>;
// The form in which the packs keep their constant tables.
using ConstPair = std::pair<std::string_view, std::string_view>;

namespace detail {
struct Direction;
}

// Script to Latin.
class ToLatin {
 public:
  virtual ~ToLatin() = default;
  virtual std::string translit(std::string_view text) const = 0;
};

// Latin to script.
class FromLatin {
 public:
  virtual ~FromLatin() = default;
  virtual std::string translit_reverse(std::string_view text) const = 0;
};

class Transliterator final : public ToLatin, public FromLatin {
 public:
  const std::string language;
  const std::string code;
  const ReplacementTable mapping;
  const std::optional<ReplacementTable> pre_processor_mapping;
  const std::optional<ReplacementTable> reverse_specific_mapping;
  const std::optional<ReplacementTable> reverse_specific_pre_processor_mapping;

  // reverse false: the pack's letters to Latin; true: Latin to the pack's
  // letters. Never fails.
  std::string translit(std::string_view text, bool reverse) const;
  std::string translit(std::string_view text) const override { return translit(text, false); }
  std::string translit_reverse(std::string_view text) const override { return translit(text, true); }

  // A language pack made ready; each pack provides `into_transliterator`.
  template <class Pack>
    requires requires(Pack p) { into_transliterator(std::move(p)); }
  static Transliterator from(Pack pack) {
    return into_transliterator(std::move(pack));
  }

  // Equal when all six fields are equal.
  bool operator==(const Transliterator& other) const;

 private:
  friend class TransliteratorBuilder;
  Transliterator(std::string language, std::string code, ReplacementTable mapping,
                 std::optional<ReplacementTable> pre_processor_mapping,
                 std::optional<ReplacementTable> reverse_specific_mapping,
                 std::optional<ReplacementTable> reverse_specific_pre_processor_mapping);

  // The passes of each direction folded into fewer scans; see plan.hpp.
  std::shared_ptr<const detail::Direction> to_latin_;
  std::shared_ptr<const detail::Direction> from_latin_;
};

struct TransliteratorBuilderError {
  enum class Kind { UninitializedField, ValidationError };
  Kind kind = Kind::UninitializedField;
  // The slot's name for UninitializedField, the message for ValidationError.
  std::string text;

  std::string to_string() const;
  bool operator==(const TransliteratorBuilderError&) const = default;
};

class TransliteratorBuilder {
 public:
  TransliteratorBuilder& language(std::string value);
  TransliteratorBuilder& code(std::string value);
  TransliteratorBuilder& mapping(ReplacementTable value);
  // std::nullopt sets the slot to the explicit absence of a table.
  TransliteratorBuilder& pre_processor_mapping(std::optional<ReplacementTable> value);
  TransliteratorBuilder& reverse_specific_mapping(std::optional<ReplacementTable> value);
  TransliteratorBuilder& reverse_specific_pre_processor_mapping(std::optional<ReplacementTable> value);

  // Fails with the first slot, in field order, that was never set. Leaves
  // the builder as it was.
  runtime::Result<Transliterator, TransliteratorBuilderError> build() const;

 private:
  std::optional<std::string> language_;
  std::optional<std::string> code_;
  std::optional<ReplacementTable> mapping_;
  std::optional<std::optional<ReplacementTable>> pre_processor_mapping_;
  std::optional<std::optional<ReplacementTable>> reverse_specific_mapping_;
  std::optional<std::optional<ReplacementTable>> reverse_specific_pre_processor_mapping_;
};

}  // namespace scriptshift::transliterator

namespace scriptshift {
using transliterator::FromLatin;
using transliterator::ToLatin;
using transliterator::Transliterator;
using transliterator::TransliteratorBuilder;
using transliterator::TransliteratorBuilderError;
}  // namespace scriptshift
