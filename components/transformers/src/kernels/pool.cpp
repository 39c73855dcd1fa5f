#include "kernels/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define LH_PAUSE() _mm_pause()
#else
#define LH_PAUSE() std::this_thread::yield()
#endif

namespace transformers::kernels {

namespace {

// How long an idle worker keeps looking for the next job before it sleeps:
// longer than the gaps between a step's products and between two steps
// (choosing the next tokens and reordering the beams, up to a millisecond),
// short enough that an idle process soon uses no CPU. A worker that sleeps
// joins its next job late: on a virtual machine a wake-up can take longer
// than the whole product, which then runs on the threads that were awake.
constexpr auto kSpin = std::chrono::milliseconds(5);

}  // namespace

// The job in progress is published through `gate`: its high bits count the
// jobs (odd while one is open to workers), its low 16 bits the workers inside
// it. A worker enters by raising the count of the open job it saw; the caller
// closes the job once every part is done and waits until the workers inside
// have left, so no worker ever touches a job that has returned.
struct Pool::State {
  static constexpr uint64_t kInside = 0xffff;

  std::mutex run_mutex;  // one job at a time
  std::mutex sleep_mutex;
  std::condition_variable wake;
  std::atomic<uint64_t> gate{0};
  std::atomic<int> sleepers{0};
  std::atomic<int> threads{1};
  int workers = 0;

  std::atomic<int64_t> jobs_run{0}, nanoseconds_in_jobs{0};

  const Chunk* job = nullptr;
  int64_t n = 0, chunks = 0;
  std::atomic<int64_t> next{0}, done{0};

  static uint64_t job_of(uint64_t g) { return g >> 16; }
  static bool open(uint64_t g) { return (job_of(g) & 1) != 0; }

  // The first failure of a part (out of memory, say) is raised again on the
  // calling thread once the job is over.
  std::mutex failed_mutex;
  std::exception_ptr failed;

  void take_parts(const Chunk& f) {
    for (;;) {
      const int64_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      try {
        f(n * c / chunks, n * (c + 1) / chunks);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failed_mutex);
        if (!failed) failed = std::current_exception();
      }
      done.fetch_add(1, std::memory_order_release);
    }
  }

  // Enters the open job after `seen`, if there is one.
  bool enter(uint64_t& seen) {
    uint64_t g = gate.load(std::memory_order_acquire);
    while (open(g) && job_of(g) != seen) {
      if (gate.compare_exchange_weak(g, g + 1, std::memory_order_acq_rel)) {
        seen = job_of(g);
        return true;
      }
    }
    return false;
  }

  bool has_new(uint64_t seen) const {
    const uint64_t g = gate.load(std::memory_order_acquire);
    return open(g) && job_of(g) != seen;
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned spins = 1; !has_new(seen); ++spins) {
        LH_PAUSE();
        if (spins % 256 == 0 && std::chrono::steady_clock::now() > until) {
          std::unique_lock<std::mutex> lock(sleep_mutex);
          sleepers.fetch_add(1, std::memory_order_seq_cst);
          wake.wait(lock, [&] { return has_new(seen); });
          sleepers.fetch_sub(1, std::memory_order_relaxed);
          break;
        }
      }
      if (!enter(seen)) continue;
      take_parts(*job);
      gate.fetch_sub(1, std::memory_order_release);
    }
  }
};

Pool::State* Pool::state() {
  static State* s = new State();  // never destroyed: workers may outlive exit's destructors
  return s;
}

Pool& Pool::instance() {
  static Pool pool;
  return pool;
}

void Pool::set_threads(int n) {
  State* s = state();
  std::lock_guard<std::mutex> busy(s->run_mutex);
  n = std::max(1, n);
  while (s->workers + 1 < n) {
    std::thread([s] { s->work(); }).detach();
    ++s->workers;
  }
  s->threads.store(n);
}

int Pool::threads() const { return const_cast<Pool*>(this)->state()->threads.load(); }

Pool::Totals Pool::totals() const {
  State* s = const_cast<Pool*>(this)->state();
  return {s->jobs_run.load(), static_cast<double>(s->nanoseconds_in_jobs.load()) * 1e-9};
}

int64_t Pool::chunks_for(int64_t n, int64_t grain, int64_t per_thread) const {
  grain = std::max<int64_t>(grain, 1);
  return std::max<int64_t>(1, std::min<int64_t>((n + grain - 1) / grain, per_thread * threads()));
}

void Pool::run(int64_t n, int64_t chunks, const Chunk& f) {
  State* s = state();
  chunks = std::max<int64_t>(1, std::min(chunks, n));
  if (n <= 0) return;
  std::unique_lock<std::mutex> busy(s->run_mutex, std::try_to_lock);
  if (chunks <= 1 || s->threads.load() <= 1 || !busy.owns_lock()) {
    for (int64_t c = 0; c < chunks; ++c) f(n * c / chunks, n * (c + 1) / chunks);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  s->job = &f;
  s->n = n;
  s->chunks = chunks;
  s->next.store(0, std::memory_order_relaxed);
  s->done.store(0, std::memory_order_relaxed);
  // Open the next job (its count becomes odd), with nobody inside.
  const uint64_t opened = ((State::job_of(s->gate.load()) + 1) | 1) << 16;
  s->gate.store(opened, std::memory_order_seq_cst);
  if (s->sleepers.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> lock(s->sleep_mutex);
    s->wake.notify_all();
  }
  s->take_parts(f);
  while (s->done.load(std::memory_order_acquire) < chunks) LH_PAUSE();
  // Close it (the count becomes even) and wait for the workers inside.
  uint64_t g = s->gate.load(std::memory_order_acquire);
  while (!s->gate.compare_exchange_weak(g, g + (uint64_t{1} << 16), std::memory_order_acq_rel)) {
  }
  while ((s->gate.load(std::memory_order_acquire) & State::kInside) != 0) LH_PAUSE();
  s->job = nullptr;
  s->jobs_run.fetch_add(1, std::memory_order_relaxed);
  s->nanoseconds_in_jobs.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count(),
      std::memory_order_relaxed);
  if (s->failed) {
    std::exception_ptr e;
    std::swap(e, s->failed);
    std::rethrow_exception(e);
  }
}

}  // namespace transformers::kernels
