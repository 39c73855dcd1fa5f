#pragma once
// Fatal internal errors: states that only a defect of the program itself can
// reach (the embedded models are part of the program). They end the process.
#include <string_view>

namespace voxguess {

[[noreturn]] void fatal(std::string_view message);

}  // namespace voxguess
