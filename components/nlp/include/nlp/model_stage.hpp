#pragma once
// The one way into the model library: every model build, run and release of
// the process goes through one bounded stage, so that however many calls
// arrive at once, only a few models are in memory and only the stage's own
// threads (and the library's compute pool beneath them) ever enter BLAS.
#include <cstddef>

#include "runtime/stage.hpp"

namespace nlp {

// Made at first use with model_runs_at_once() threads; never destroyed.
runtime::Stage& model_stage();

// How many model runs the machine takes at once: one per two usable cores,
// at most one per 4 GiB of memory, at least one, and few enough that the
// runs' threads and the compute pool's stay well inside OpenBLAS's table of
// 64 callers.
std::size_t model_runs_at_once();

}  // namespace nlp
