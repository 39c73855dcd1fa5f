#include "host/error.hpp"

#include "fetchstash/error.hpp"

namespace host {

std::string HostError::debug() const {
  return std::string(kind == Kind::Core ? "Core" : "Language") + "(" + fetchstash::quoted(message) + ")";
}

}  // namespace host
