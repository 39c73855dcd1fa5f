#pragma once
// The model wrappers' error, shared by the three neural services.
#include <optional>
#include <string>

#include "host/error.hpp"

namespace nlp {

struct NlpError {
  enum class Kind { Model, Engine, Host };
  Kind kind = Kind::Engine;
  std::string message;              // Model: the message; Engine: the inference library's error text
  std::optional<host::HostError> host;  // Host only

  static NlpError model(std::string message) { return {Kind::Model, std::move(message), std::nullopt}; }
  static NlpError engine(std::string library_error) { return {Kind::Engine, std::move(library_error), std::nullopt}; }
  static NlpError from_host(host::HostError e) { return {Kind::Host, {}, std::move(e)}; }

  // The text a failed request is answered with: the carried message.
  std::string text() const;
  // The variant name with its payload in parentheses, e.g. Engine("...").
  std::string debug() const;

  friend bool operator==(const NlpError&, const NlpError&) = default;
};

}  // namespace nlp
