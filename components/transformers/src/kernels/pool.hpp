#pragma once
// The pool the products and the other parallel work of the models run on:
// one thread per usable core, the caller included. Between the jobs of a
// generation (tens of microseconds apart within a step, up to a millisecond
// between steps) the workers stay awake for a short while, so a job does not
// wait for threads to be woken; then they sleep until the next one.
#include <cstdint>
#include <functional>

namespace transformers::kernels {

using Chunk = std::function<void(int64_t, int64_t)>;

class Pool {
 public:
  static Pool& instance();

  void set_threads(int n);
  int threads() const;

  // f(begin, end) over [0, n) in `chunks` contiguous parts of equal size
  // (the last ones one shorter), which the caller and the workers take in
  // turn. While another call has the pool, this one runs the same parts one
  // after another on the calling thread: the parts do not depend on who runs
  // them, so neither does the result. A part that throws has its exception
  // raised again here once the job is over.
  void run(int64_t n, int64_t chunks, const Chunk& f);

  // The number of parts of n items in parts of at least `grain`: up to four
  // per thread, so that one slow thread delays a job by a small part.
  int64_t chunks_for(int64_t n, int64_t grain, int64_t per_thread = 4) const;

  // Jobs run on several threads so far, and the calling threads' time in
  // them, for benchmarks that say where a step's time goes.
  struct Totals {
    int64_t jobs = 0;
    double seconds = 0;
  };
  Totals totals() const;

 private:
  Pool() = default;
  struct State;
  State* state();
};

}  // namespace transformers::kernels
