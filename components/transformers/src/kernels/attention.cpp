/*
 * Computes softmax(scale·q·kᵀ + bias)·v as one task per (input, head), each task running on the
 * thread that takes it. Each task gathers its input's scaled queries into the thread's own
 * buffers, forms the scores with the streaming kernel or the packed product, adds the bias and
 * takes the softmax in place. It then weights v's rows into its head's columns of the result,
 * either merged by heads or interleaved by eight. attention() runs the tasks on the calling thread
 * when they are small, else on the pool.
 */
#include "kernels/attention.hpp"

#include <ATen/ops/empty.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/matmul.hpp"
#include "kernels/pool.hpp"
#include "kernels/vector_math.hpp"

namespace transformers::kernels {

namespace {

// Subtracting the row's maximum keeps every exp at most 1; e.g. [1, 3] gives top 3, exps 0.135 and
// 1, sum 1.135, result 0.119 and 0.881.
void softmax_row_generic(float* x, int64_t n) {
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < n; ++i) top = std::max(top, x[i]);
  float sum = 0;
  for (int64_t i = 0; i < n; ++i) sum += (x[i] = std::exp(x[i] - top));
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

#if defined(__x86_64__)
// The same three passes eight floats at a time; the tail goes through vec::exp too, taking lane 0,
// so every element uses the same exp as the vector part.
__attribute__((target("avx2,fma"))) void softmax_row_avx2(float* x, int64_t n) {
  int64_t i = 0;
  __m256 vm = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (; i + 8 <= n; i += 8) vm = _mm256_max_ps(vm, _mm256_loadu_ps(x + i));
  float top = vec::hmax(vm);
  for (; i < n; ++i) top = std::max(top, x[i]);
  const __m256 vt = _mm256_set1_ps(top);
  __m256 vs = _mm256_setzero_ps();
  i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = vec::exp(_mm256_sub_ps(_mm256_loadu_ps(x + i), vt));
    _mm256_storeu_ps(x + i, e);
    vs = _mm256_add_ps(vs, e);
  }
  float sum = vec::hsum(vs);
  for (; i < n; ++i) {
    const __m256 e = vec::exp(_mm256_set1_ps(x[i] - top));
    x[i] = _mm_cvtss_f32(_mm256_castps256_ps128(e));
    sum += x[i];
  }
  const __m256 inv = _mm256_set1_ps(1.0f / sum);
  i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
  for (; i < n; ++i) x[i] *= 1.0f / sum;
}
#endif

struct Buffers {
  std::vector<float> q, scores, out;
};
// One set per thread, only ever grown: tasks on different threads never share scratch, and later
// calls of the same size allocate nothing.
Buffers& buffers() {
  thread_local Buffers b;
  return b;
}

}  // namespace

// ld is the distance between rows, so rows may sit inside a wider matrix; the instruction set is
// checked for each row.
void softmax_rows(float* x, int64_t rows, int64_t n, int64_t ld) {
  for (int64_t r = 0; r < rows; ++r) {
#if defined(__x86_64__)
    if (has_avx2()) {
      softmax_row_avx2(x + r * ld, n);
      continue;
    }
#endif
    softmax_row_generic(x + r * ld, n);
  }
}

// v's last dimension is not checked against d, so values may be wider than keys; rows must be a
// whole multiple of inputs, e.g. 8 rows over 2 inputs give 4 beams.
bool attention_fits(int64_t rows, int64_t heads, int64_t d, const at::Tensor& k, const at::Tensor& v,
                    const at::Tensor& bias) {
  auto ok = [](const at::Tensor& t) {
    return t.dim() == 4 && t.is_cpu() && t.scalar_type() == at::kFloat && t.stride(3) == 1;
  };
  if (!ok(k) || !ok(v)) return false;
  if (bias.defined() && (!bias.is_cpu() || bias.scalar_type() != at::kFloat || bias.dim() > 4)) return false;
  return k.size(0) > 0 && rows % k.size(0) == 0 && v.size(0) == k.size(0) && k.size(1) == heads &&
         v.size(1) == k.size(1) && v.size(2) == k.size(2) && k.size(3) == d;
}

bool attention_fits(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias) {
  if (q.dim() != 4 || !q.is_cpu() || q.scalar_type() != at::kFloat || q.stride(3) != 1) return false;
  return attention_fits(q.size(0), q.size(1), q.size(3), k, v, bias);
}

namespace {

Heads heads_of(const at::Tensor& t) {
  return {t.data_ptr<float>(), {t.size(0), t.size(1), t.size(2), t.size(3)},
          {t.stride(0), t.stride(1), t.stride(2), t.stride(3)}};
}

}  // namespace

AttentionTasks::AttentionTasks(const Heads& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias,
                               double scale, float* into)
    : q_(q), k_(heads_of(k)), v_(heads_of(v)), scale_(static_cast<float>(scale)), into_(into) {
  const int64_t rows = q.size[0], H = q.size[1], T = q.size[2], dv = v.size(3);
  const int64_t inputs = k.size(0), beams = rows / inputs;
  if (!into_) {
    out = at::empty({rows, T, H * dv}, k.options());
    into_ = out.data_ptr<float>();
  }
  const int64_t S = k.size(2);
  // Expanding gives the bias the layout run() indexes: with beams, dimension 2 holds an input's
  // beams·T query rows together, matching the M rows of one task.
  if (bias.defined()) bias_ = beams == 1 ? bias.expand({rows, H, T, S}) : bias.expand({inputs, H, beams * T, S});
}

// One task per (input, head), e.g. 2 inputs × 8 heads give 16.
int64_t AttentionTasks::count() const { return k_.size[0] * q_.size[1]; }

int64_t AttentionTasks::work() const {
  return count() * (q_.size[0] / k_.size[0]) * q_.size[2] * k_.size[2] * q_.size[3];
}

void AttentionTasks::run(int64_t t0, int64_t t1) const {
  const int64_t H = q_.size[1], T = q_.size[2], d = q_.size[3];
  const int64_t S = k_.size[2], dv = v_.size[3];
  const int64_t beams = q_.size[0] / k_.size[0], M = beams * T;
  const float* bp = bias_.defined() ? bias_.data_ptr<float>() : nullptr;
  float* op = into_;
  Buffers& buf = buffers();
  // Buffers grow to the largest M·d and M·S seen and are not shrunk.
  if (buf.q.size() < static_cast<std::size_t>(M * d)) buf.q.resize(M * d);
  if (buf.scores.size() < static_cast<std::size_t>(M * S)) buf.scores.resize(M * S);
  float* qb = buf.q.data();
  float* sc = buf.scores.data();
  for (int64_t task = t0; task < t1; ++task) {
    // For H 8, task 11 is input 1, head 3.
    const int64_t i = task / H, h = task % H;
    // The input's queries, scaled, as rows of one matrix.
    for (int64_t m = 0; m < M; ++m) {
      // Row m of the task's matrix is beam m / T of input i at position m % T, so M = beams·T
      // query rows share one pass over this head's keys.
      const int64_t row = i * beams + m / T, t = m % T;
      const float* src = q_.data + row * q_.stride[0] + h * q_.stride[1] + t * q_.stride[2];
      float* dst = qb + m * d;
      if (scale_ == 1.0f) std::copy(src, src + d, dst);
      else for (int64_t j = 0; j < d; ++j) dst[j] = src[j] * scale_;
    }
    const float* kh = k_.data + i * k_.stride[0] + h * k_.stride[1];
    // Not parallel: the tasks themselves already occupy the pool's threads.
    if (M <= kStreamRows) stream_rows(M, S, d, qb, kh, k_.stride[2], sc, {}, false);
    else gemm(M, S, d, qb, d, MatrixB{kh, k_.stride[2], BLayout::NK}, sc, S, {}, false);
    if (bp) {
      // The bias is [inputs or rows, heads, M, S]: with one beam M is T and i the row.
      for (int64_t m = 0; m < M; ++m) {
        // bias_ is indexed by i: with beams its first dimension is the inputs, and with one beam
        // rows equal inputs, so i is also the row.
        const float* bm = bp + i * bias_.stride(0) + h * bias_.stride(1) + m * bias_.stride(2);
        float* sm = sc + m * S;
        const int64_t bs = bias_.stride(3);
        // An expanded dimension has stride 0 and takes the strided loop.
        if (bs == 1) for (int64_t j = 0; j < S; ++j) sm[j] += bm[j];
        else for (int64_t j = 0; j < S; ++j) sm[j] += bm[j * bs];
      }
    }
    softmax_rows(sc, M, S, S);
    const float* vh = v_.data + i * v_.stride[0] + h * v_.stride[1];
    if (interleaved) {
      // The head's rows, then each value to its place among all rows'.
      if (buf.out.size() < static_cast<std::size_t>(M * dv)) buf.out.resize(M * dv);
      float* o = buf.out.data();
      if (M <= kStreamRows) weighted_rows(M, S, dv, sc, vh, v_.stride[2], o, dv);
      else gemm(M, dv, S, sc, S, MatrixB{vh, v_.stride[2], BLayout::KN}, o, dv, {}, false);
      const int64_t all = q_.size[0] * T;
      for (int64_t m = 0; m < M; ++m) {
        // (i·beams + m / T)·T + m % T reduces to i·M + m, the result row over all rows·T rows.
        const int64_t r = i * M + m;
        for (int64_t j = 0; j < dv; ++j) {
          const int64_t c = h * dv + j;
          // Column c of row r lies in block c / 8; e.g. all 4, r 2, c 10 gives 32 + 16 + 2 = 50.
          op[c / 8 * 8 * all + r * 8 + c % 8] = o[m * dv + j];
        }
      }
      continue;
    }
    // Head h owns columns h·dv … h·dv + dv − 1 of each row H·dv wide, so tasks write disjoint
    // floats.
    float* oh = op + i * beams * T * H * dv + h * dv;
    if (M <= kStreamRows) weighted_rows(M, S, dv, sc, vh, v_.stride[2], oh, H * dv);
    else gemm(M, dv, S, sc, S, MatrixB{vh, v_.stride[2], BLayout::KN}, oh, H * dv, {}, false);
  }
}

// Below 32768 multiply-adds of the scores the tasks run inline; e.g. one query, 8 heads, S 32, d
// 64 makes 16384.
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias,
                     double scale) {
  AttentionTasks tasks(heads_of(q), k, v, bias, scale);
  const int64_t n = tasks.count();
  // A few short rows (a decoding step's self-attention) are not worth a job.
  if (tasks.work() < (int64_t{1} << 15)) tasks.run(0, n);
  else Pool::instance().run(n, n, [&](int64_t t0, int64_t t1) { tasks.run(t0, t1); });
  return tasks.out;
}

}  // namespace transformers::kernels
