#pragma once
// Where and on how many threads the models compute.
#include <c10/core/Device.h>

#include <string>

#include "runtime/result.hpp"
#include "transformers/device.hpp"

namespace transformers::detail {

// The torch device of a requested one: Mps (no Apple GPU here) and Cuda give
// CUDA device 0 when libtorch has one; Mps falls back to the CPU, Cuda fails.
runtime::Result<c10::Device, std::string> resolve_device(Device d);

// Sets libtorch's and OpenBLAS's thread counts once per process, before the
// first model runs. Neither follows the CPU affinity mask on its own, and
// with both at all cores they oversubscribe them.
void configure_compute_threads();

// The cores this process may run on.
int usable_cores();

}  // namespace transformers::detail
