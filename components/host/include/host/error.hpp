#pragma once
#include <string>

namespace host {

// The host facilities' error: a failure of the facilities themselves, or a
// language code that cannot be used.
struct HostError {
  enum class Kind { Core = 0, Language = 1 };
  Kind kind = Kind::Core;
  std::string message;

  static HostError core(std::string message) { return {Kind::Core, std::move(message)}; }
  static HostError language(std::string message) { return {Kind::Language, std::move(message)}; }

  // The text a failed request is answered with.
  const std::string& text() const { return message; }
  // Variant name and the message in quotes, e.g. Language("...").
  std::string debug() const;

  friend bool operator==(const HostError&, const HostError&) = default;
};

}  // namespace host
