#include "nlp/model_stage.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace nlp {

namespace {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

// What one run may hold beside the weights (a mapping the runs share): its
// activations, the blocks the allocator keeps for the next layer (up to 1 GB
// at the heap's top, as the library sets it), the tokenizer's tables.
constexpr std::uint64_t kRunMemory = std::uint64_t{4} << 30;

// OpenBLAS as Debian builds it keeps per-caller buffers in a table of 64;
// the compute pool has one thread per core besides the run that holds it.
constexpr std::size_t kBlasCallers = 48;

}  // namespace

std::size_t model_runs_at_once() {
  const std::size_t cores = usable_cores();
  // A run holds the compute pool while it multiplies and a run beside it
  // multiplies on its own thread, so runs beyond half the cores only overlap
  // the single-threaded steps (loading, tokenizing, the search) and cost memory.
  std::size_t runs = std::max<std::size_t>(1, cores / 2);
  runs = std::min<std::size_t>(runs, std::max<std::uint64_t>(1, physical_memory() / kRunMemory));
  if (cores + runs > kBlasCallers) runs = cores < kBlasCallers ? kBlasCallers - cores : 1;
  return std::max<std::size_t>(1, runs);
}

runtime::Stage& model_stage() {
  static runtime::Stage* const stage = new runtime::Stage(model_runs_at_once());
  return *stage;
}

}  // namespace nlp
