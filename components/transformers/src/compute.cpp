#include "compute.hpp"

#include "kernels.hpp"

#include <ATen/Context.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <sched.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace transformers {

bool cuda_available() { return at::hasCUDA(); }

namespace detail {

runtime::Result<c10::Device, std::string> resolve_device(Device d) {
  switch (d) {
    case Device::Cpu: return c10::Device(c10::kCPU);
    case Device::Cuda:
      if (!cuda_available()) return runtime::err(std::string("CUDA is not available to libtorch"));
      return c10::Device(c10::kCUDA, 0);
    case Device::Mps: return cuda_available() ? c10::Device(c10::kCUDA, 0) : c10::Device(c10::kCPU);
  }
  return c10::Device(c10::kCPU);
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

void configure_compute_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The linear layers' products, nearly all of the work, run on their own
    // pool of one thread per usable core. libtorch's pool (the small
    // element-wise work) and OpenBLAS stay on one thread: pools that spin
    // while waiting for each other oversubscribe the cores, and libtorch's
    // fixed shares stall on a busy machine.
    kernels::set_threads(usable_cores());
    at::set_num_threads(1);
    // OpenBLAS may not be the BLAS libtorch was linked against (the
    // reference BLAS has no threads), so look its setter up at run time.
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(1);
  });
}

}  // namespace detail
}  // namespace transformers
