/*
 * Renders an NlpError as reply text, or as debug text that quotes messages through
 * conventions::quoted.
 */
#include "nlp/error.hpp"

#include "conventions/conventions.hpp"

namespace nlp {

std::string NlpError::text() const {
  // A Host error without a payload falls back to message, which from_host leaves empty.
  if (kind == Kind::Host && host) return host->text();
  return message;
}

std::string NlpError::debug() const {
  switch (kind) {
    case Kind::Model: return "Model(" + conventions::quoted(message) + ")";
    case Kind::Engine: return "Engine(" + conventions::quoted(message) + ")";
    case Kind::Host: return "Host(" + (host ? host->debug() : std::string()) + ")";
  }
  return {};
}

}  // namespace nlp
