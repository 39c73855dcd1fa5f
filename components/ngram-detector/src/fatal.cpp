/*
 * Prints an internal error message to standard error and aborts the process without unwinding.
 */
#include "voxguess/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace voxguess {

void fatal(std::string_view message) {
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace voxguess
