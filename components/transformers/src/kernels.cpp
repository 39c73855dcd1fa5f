// The matrix products of the linear layers, parallel on a pool of our own
// (libtorch and OpenBLAS stay on one thread each, so that no two pools fight
// over the cores). The pool hands out small chunks from a counter instead of
// one fixed share per thread: on a busy machine a thread that is not
// scheduled delays the product by one chunk, not by its whole share.
//
// Decoding multiplies a few rows (one per beam) by a large weight: there
// BLAS's general product packs the whole weight first and runs at a fraction
// of the memory bandwidth, so a small kernel of our own streams each weight
// row once and takes its dot products with all input rows. Larger products
// (the encoder) run in BLAS, split over the output features.
#include "kernels.hpp"

#include <ATen/ops/addmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/mm.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace transformers::kernels {

namespace {

typedef float v8 __attribute__((vector_size(32)));

// y[m][r] = bias[r] + Σ_k w[r][k]·x[m][k] for the weight rows r0 … r1 − 1.
template <int M>
inline void skinny_rows(const float* w, const float* x, const float* bias, float* y, int64_t in, int64_t out,
                        int64_t r0, int64_t r1) {
  for (int64_t r = r0; r < r1; ++r) {
    const float* wr = w + r * in;
    v8 a[M] = {}, b[M] = {};
    int64_t k = 0;
    for (; k + 16 <= in; k += 16) {
      v8 w0, w1;
      std::memcpy(&w0, wr + k, 32);
      std::memcpy(&w1, wr + k + 8, 32);
      for (int m = 0; m < M; ++m) {
        v8 x0, x1;
        std::memcpy(&x0, x + m * in + k, 32);
        std::memcpy(&x1, x + m * in + k + 8, 32);
        a[m] += w0 * x0;
        b[m] += w1 * x1;
      }
    }
    for (int m = 0; m < M; ++m) {
      v8 t = a[m] + b[m];
      float s = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
      for (int64_t kk = k; kk < in; ++kk) s += wr[kk] * x[m * in + kk];
      y[m * out + r] = bias ? s + bias[r] : s;
    }
  }
}

template <int M>
__attribute__((target("avx2,fma"))) void skinny_avx2(const float* w, const float* x, const float* bias, float* y,
                                                      int64_t in, int64_t out, int64_t r0, int64_t r1) {
  skinny_rows<M>(w, x, bias, y, in, out, r0, r1);
}

template <int M>
void skinny_generic(const float* w, const float* x, const float* bias, float* y, int64_t in, int64_t out, int64_t r0,
                    int64_t r1) {
  skinny_rows<M>(w, x, bias, y, in, out, r0, r1);
}

using Kernel = void (*)(const float*, const float*, const float*, float*, int64_t, int64_t, int64_t, int64_t);

template <int M>
Kernel pick() {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2 ? &skinny_avx2<M> : &skinny_generic<M>;
}

Kernel kernel_for(int64_t rows) {
  switch (rows) {
    case 1: return pick<1>();
    case 2: return pick<2>();
    case 3: return pick<3>();
    case 4: return pick<4>();
    case 5: return pick<5>();
    case 6: return pick<6>();
    case 7: return pick<7>();
    case 8: return pick<8>();
  }
  return nullptr;
}

// Work per chunk: at least this many weight elements (256 KB of fp32).
constexpr int64_t kGrainElements = 64 * 1024;

class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may outlive exit's destructors
    return *pool;
  }

  void set_threads(int n) {
    std::lock_guard<std::mutex> busy(run_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (static_cast<int>(workers_.size()) + 1 < n) {
      workers_.emplace_back([this] { work(); });
      workers_.back().detach();
    }
    threads_ = std::max(1, n);
  }
  int threads() const { return threads_; }

  // f(begin, end) over [0, n) in chunks of at least `grain`; the caller takes
  // chunks too. While another call has the pool, this one runs its chunks
  // alone.
  void run(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
    const int64_t chunks = std::min<int64_t>((n + grain - 1) / grain, int64_t{4} * threads_);
    std::unique_lock<std::mutex> busy(run_mutex_, std::try_to_lock);
    if (chunks <= 1 || threads_ <= 1 || !busy.owns_lock()) {
      // The same chunks one after another: a product split differently sums
      // in a different order, and a request's result must not depend on
      // whether another one holds the pool.
      for (int64_t c = 0; c < chunks; ++c) f(n * c / chunks, n * (c + 1) / chunks);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &f;
      n_ = n;
      chunks_ = chunks;
      next_.store(0);
      done_.store(0);
      ++generation_;
    }
    wake_.notify_all();
    take_chunks(f);
    std::unique_lock<std::mutex> lock(mutex_);
    // Until no worker is inside this job, which ends with this call.
    finished_.wait(lock, [&] { return done_.load() == chunks_ && active_ == 0; });
    job_ = nullptr;
  }

 private:
  void take_chunks(const std::function<void(int64_t, int64_t)>& f) {
    for (;;) {
      const int64_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      f(n_ * c / chunks_, n_ * (c + 1) / chunks_);
      if (done_.fetch_add(1) + 1 == chunks_) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.notify_all();
      }
    }
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int64_t, int64_t)>* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_ != seen && job_ != nullptr; });
        seen = generation_;
        job = job_;
        ++active_;
      }
      take_chunks(*job);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--active_ == 0) finished_.notify_all();
    }
  }

  std::mutex run_mutex_;  // one call at a time
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::vector<std::thread> workers_;
  int threads_ = 1;
  const std::function<void(int64_t, int64_t)>* job_ = nullptr;
  int64_t n_ = 0, chunks_ = 0;
  int active_ = 0;  // workers inside the current job
  std::atomic<int64_t> next_{0}, done_{0};
  uint64_t generation_ = 0;
};

}  // namespace

void set_threads(int n) { Pool::instance().set_threads(n); }
int threads() { return Pool::instance().threads(); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  Pool::instance().run(n, std::max<int64_t>(grain, 1), f);
}

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  const int64_t rows = x.size(0), in = x.size(1), out = weight.size(0);
  const bool plain = x.scalar_type() == at::kFloat && weight.scalar_type() == at::kFloat && x.is_cpu() &&
                     weight.is_cpu() && weight.is_contiguous() && (!bias.defined() || bias.is_contiguous());
  if (plain && rows >= 1 && rows <= kSkinnyRows) {
    at::Tensor xc = x.contiguous();
    at::Tensor y = at::empty({rows, out}, x.options());
    Kernel k = kernel_for(rows);
    const float* w = weight.data_ptr<float>();
    const float* xp = xc.data_ptr<float>();
    const float* b = bias.defined() ? bias.data_ptr<float>() : nullptr;
    float* yp = y.data_ptr<float>();
    const int64_t grain = std::max<int64_t>(1, kGrainElements / std::max<int64_t>(1, in));
    Pool::instance().run(out, grain, [&](int64_t r0, int64_t r1) { k(w, xp, b, yp, in, out, r0, r1); });
    return y;
  }
  if (plain && Pool::instance().threads() > 1) {
    // Each task multiplies by its own slice of the weight (a view) into its
    // own columns of the result.
    at::Tensor xc = x.contiguous();
    at::Tensor y = at::empty({rows, out}, x.options());
    const int64_t grain = std::max<int64_t>(64, kGrainElements / std::max<int64_t>(1, in));
    Pool::instance().run(out, grain, [&](int64_t c0, int64_t c1) {
      c10::InferenceMode guard;  // thread-local: the pool's threads need their own
      at::Tensor part = y.narrow(1, c0, c1 - c0);
      at::Tensor w = weight.narrow(0, c0, c1 - c0).t();
      if (bias.defined()) at::addmm_out(part, bias.narrow(0, c0, c1 - c0), xc, w);
      else at::mm_out(part, xc, w);
    });
    return y;
  }
  return bias.defined() ? at::addmm(bias, x, weight.t()) : at::mm(x, weight.t());
}

}  // namespace transformers::kernels
