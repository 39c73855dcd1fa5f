#pragma once
// Model files of random weights, for tests and benchmarks: every tensor that
// a family's build of a config.json reads, norm weights ones and everything
// else N(0, 0.05), written one tensor at a time (a real-size model never sits
// in memory whole). No torch here.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace transformers::testing {

runtime::Result<void, std::string> write_random_model(std::string_view family, const std::string& config_path,
                                                      const std::string& weights_path, uint64_t seed = 7);

}  // namespace transformers::testing
