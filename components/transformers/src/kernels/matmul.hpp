#pragma once
// Matrix products on fp32 in place, without torch: C = A·B with A [M, K]
// row-major, B given either as the rows of a weight [N, K] (a linear layer)
// or as [K, N] row-major, and C [M, N] with an epilogue applied as each part
// of C is finished (bias, an activation, a residual added).
#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/activation.hpp"

namespace transformers::kernels {

enum class BLayout { NK, KN };

struct Epilogue {
  const float* bias = nullptr;      // [N]
  Activation activation = Activation::None;  // after the bias
  const float* residual = nullptr;  // [M, ldr], added last
  int64_t ldr = 0;
};

struct MatrixB {
  const float* data = nullptr;
  int64_t ld = 0;
  BLayout layout = BLayout::NK;
};

// On the pool when `parallel` (the calling thread takes parts too), else on
// the calling thread alone. Each element of C is summed in the same order
// either way.
void gemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const MatrixB& b, float* c, int64_t ldc,
          const Epilogue& e, bool parallel);

// Several products of one A in one job: A is packed once, and the parts of
// all the products share the threads (a layer's query, key and value).
struct GemmTarget {
  MatrixB b;
  int64_t N;
  float* c;
  int64_t ldc;
  Epilogue e;
};
void gemm_all(int64_t M, int64_t K, const float* a, int64_t lda, const GemmTarget* targets, int64_t count,
              bool parallel);

// C [M, N] = A [M, K]·Wᵀ for a few rows (M ≤ kStreamRows): each row of the
// weight is read once, in one stream per part, and meets every row of A.
// Rows of W lie `ldw` apart; A [M, K] and C [M, N] are contiguous.
constexpr int64_t kStreamRows = 8;
void stream_rows(int64_t M, int64_t N, int64_t K, const float* a, const float* w, int64_t ldw, float* c,
                 const Epilogue& e, bool parallel);

// Several streaming products of one A [M, K] in one job: the weights' rows
// are parts of one range, so the threads meet once for all of them.
struct StreamTarget {
  const float* w;  // [n, K], rows ldw apart
  int64_t ldw;
  int64_t n;
  float* c;  // [M, n], contiguous unless the layout below says otherwise
  Epilogue e;
  // C's row m at c + m·ldc (n when 0), its outputs in blocks of `block`
  // that lie `block_ld` apart (one block when 0): a step's keys written by
  // heads straight into a cache.
  int64_t ldc = 0, block = 0, block_ld = 0;
};
//
// With several rows the kernel reads A interleaved by eight, A[m][8c + j]
// at c·8M + 8m + j (see interleave_rows): `interleaved` says A is already
// so (K a multiple of 8), as a product with ldc = 8, block = 8 and
// block_ld = 8M writes its C.
void stream_rows_all(int64_t M, int64_t K, const float* a, const StreamTarget* targets, int64_t count,
                     bool parallel, bool interleaved = false);

// stream_rows_all on the pool, and in the same job `tasks` tasks that each
// need `rows` outputs of every target, from first_row(task) on: a task
// starts once those are written, so that work on a product's results (a
// head's attention) does not wait for the whole product, nor for a job of
// its own. run(task) is called once per task. Then, when `last` is given,
// one more streaming product of as many rows, started once every task is
// done: its input `last_depth` deep (a multiple of 8), interleaved as
// stream_rows_all reads an interleaved A, is what the tasks wrote.
struct AfterStream {
  int64_t tasks = 0, rows = 0;
  std::function<int64_t(int64_t)> first_row;
  std::function<void(int64_t)> run;
  const StreamTarget* last = nullptr;
  int64_t last_depth = 0;
  const float* last_input = nullptr;
};
void stream_rows_then(int64_t M, int64_t K, const float* a, const StreamTarget* targets, int64_t count,
                      const AfterStream& after);

// Room for n floats in v, starting on a cache line: the kernel reads two
// rows' eight depths of an interleaved A as one 64-byte load.
float* line_aligned(std::vector<float>& v, std::size_t n);

// C [M, N] (rows ldc apart) = P [M, S]·V for V [S, N] with rows ldv apart and
// few rows of P: each row of V is read once for up to four rows of C, their
// sums kept in registers.
void weighted_rows(int64_t M, int64_t S, int64_t N, const float* p, const float* v, int64_t ldv, float* c,
                   int64_t ldc);


}  // namespace transformers::kernels
