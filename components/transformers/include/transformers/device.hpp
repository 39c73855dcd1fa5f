#pragma once
// Where a model runs, named without libtorch's headers.
namespace transformers {

// Mps is the Apple GPU: not on Linux, where it resolves to the first CUDA
// device when libtorch has one, else the CPU.
enum class Device { Cpu, Cuda, Mps };

bool cuda_available();

}  // namespace transformers
