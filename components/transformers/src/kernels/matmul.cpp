// The packed product follows the usual layout of fast BLAS libraries: the
// rows of A are packed once into panels of kMr rows, each part of the result
// packs its own block of B (kKc deep, a few panels of kNr columns) as it goes,
// reading the weights where they lie, and a 6 × 16 register kernel
// accumulates each tile over kKc at a time. Parts are blocks of rows × blocks
// of columns; which thread runs a part changes nothing in its sums.
//
// The streaming kernel is for decoding, where A has one row per beam: the
// product is bound by reading the weight, so each weight row is read once
// and meets every row of A.
#include "kernels/matmul.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernels/pool.hpp"
#include "kernels/vector_math.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transformers::kernels {

namespace {

// The depth of a block is the whole depth of the encoders' products (1024):
// each tile of C is then written once instead of read and written again per
// block, which gains 15 % over 256 deep. A part's B block (4 panels, 256 KB)
// and its 48 rows of A (192 KB) share a core's 512 KB of L2.
constexpr int64_t kMr = 6, kNr = 16, kKc = 1024, kMc = 48;

// Work per part of a streaming product: at least this many weight elements,
// in units of whole rows of C's cache lines, and up to 16 parts per thread:
// the threads that finish first wait for the last part of each product, so
// parts are kept short (a few tens of microseconds).
constexpr int64_t kStreamGrain = 64 * 1024;
constexpr int64_t kStreamPartsPerThread = 16;
constexpr int64_t kUnit = 16;

// Buffers that live with their thread: packing allocates nothing after the
// first products of a given size.
std::vector<float>& packed_a_buffer() {
  thread_local std::vector<float> b;
  return b;
}
std::vector<float>& packed_b_buffer() {
  thread_local std::vector<float> b;
  return b;
}

float* sized(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Rows r0 … r0 + rows − 1 of A (rows ≤ kMr) into one panel: ap[k·kMr + i],
// zero beyond the rows.
void pack_a_panel(int64_t rows, int64_t K, const float* a, int64_t lda, float* ap) {
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t i = 0; i < kMr; ++i) ap[k * kMr + i] = i < rows ? a[i * lda + k] : 0.0f;
  }
}

void pack_b_generic(int64_t kc, int64_t cols, const MatrixB& b, int64_t n0, int64_t k0, float* bp) {
  for (int64_t k = 0; k < kc; ++k) {
    for (int64_t j = 0; j < kNr; ++j) {
      float v = 0.0f;
      if (j < cols) {
        v = b.layout == BLayout::NK ? b.data[(n0 + j) * b.ld + k0 + k] : b.data[(k0 + k) * b.ld + n0 + j];
      }
      bp[k * kNr + j] = v;
    }
  }
}

void microkernel_generic(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool first) {
  float acc[kMr][kNr];
  for (int64_t i = 0; i < kMr; ++i) {
    for (int64_t j = 0; j < kNr; ++j) acc[i][j] = first ? 0.0f : c[i * ldc + j];
  }
  for (int64_t k = 0; k < kc; ++k) {
    for (int64_t i = 0; i < kMr; ++i) {
      for (int64_t j = 0; j < kNr; ++j) acc[i][j] += ap[k * kMr + i] * bp[k * kNr + j];
    }
  }
  for (int64_t i = 0; i < kMr; ++i) {
    for (int64_t j = 0; j < kNr; ++j) c[i * ldc + j] = acc[i][j];
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2,fma"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3,
                                                           __m256& r4, __m256& r5, __m256& r6, __m256& r7) {
  __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
  r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
  r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
  r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
  r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// 16 weight rows × kc into one panel, eight rows × eight columns at a time.
__attribute__((target("avx2,fma"))) void pack_b_nk_avx2(int64_t kc, const float* w, int64_t ldw, float* bp) {
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8) {
    for (int64_t half = 0; half < 2; ++half) {
      const float* s = w + half * 8 * ldw + k;
      __m256 r0 = _mm256_loadu_ps(s), r1 = _mm256_loadu_ps(s + ldw), r2 = _mm256_loadu_ps(s + 2 * ldw),
             r3 = _mm256_loadu_ps(s + 3 * ldw), r4 = _mm256_loadu_ps(s + 4 * ldw), r5 = _mm256_loadu_ps(s + 5 * ldw),
             r6 = _mm256_loadu_ps(s + 6 * ldw), r7 = _mm256_loadu_ps(s + 7 * ldw);
      transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
      float* d = bp + k * kNr + half * 8;
      _mm256_store_ps(d, r0);
      _mm256_store_ps(d + kNr, r1);
      _mm256_store_ps(d + 2 * kNr, r2);
      _mm256_store_ps(d + 3 * kNr, r3);
      _mm256_store_ps(d + 4 * kNr, r4);
      _mm256_store_ps(d + 5 * kNr, r5);
      _mm256_store_ps(d + 6 * kNr, r6);
      _mm256_store_ps(d + 7 * kNr, r7);
    }
  }
  for (; k < kc; ++k) {
    for (int64_t j = 0; j < kNr; ++j) bp[k * kNr + j] = w[j * ldw + k];
  }
}

// The epilogue of one full tile, applied as the tile is stored: the bias
// of its 16 columns, the activation, and the residual's 6 × 16 block, in the
// order apply_epilogue applies them.
struct TileEpilogue {
  const float* bias = nullptr;
  Activation activation = Activation::None;
  const float* residual = nullptr;
  int64_t ldr = 0;
};

// The epilogue of the tile whose first element is C's (m0, n0).
TileEpilogue tile_epilogue(const Epilogue& e, int64_t m0, int64_t n0) {
  return {e.bias ? e.bias + n0 : nullptr, e.activation, e.residual ? e.residual + m0 * e.ldr + n0 : nullptr, e.ldr};
}

__attribute__((target("avx2,fma"), always_inline)) inline void finish_row(const TileEpilogue& te, __m256 b0, __m256 b1,
                                                                         __m256& lo, __m256& hi, int64_t i) {
  if (te.bias) lo = _mm256_add_ps(lo, b0), hi = _mm256_add_ps(hi, b1);
  if (te.activation != Activation::None) lo = vec::activate(te.activation, lo), hi = vec::activate(te.activation, hi);
  if (te.residual) {
    const float* r = te.residual + i * te.ldr;
    lo = _mm256_add_ps(lo, _mm256_loadu_ps(r)), hi = _mm256_add_ps(hi, _mm256_loadu_ps(r + 8));
  }
}

__attribute__((target("avx2,fma"))) void microkernel_avx2(int64_t kc, const float* ap, const float* bp, float* c,
                                                          int64_t ldc, bool first, const TileEpilogue* te) {
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (first) {
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  } else {
    c00 = _mm256_loadu_ps(c), c01 = _mm256_loadu_ps(c + 8);
    c10 = _mm256_loadu_ps(c + ldc), c11 = _mm256_loadu_ps(c + ldc + 8);
    c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
  }
#pragma GCC unroll 4
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(bp), b1 = _mm256_load_ps(bp + 8);
    __m256 a = _mm256_broadcast_ss(ap);
    c00 = _mm256_fmadd_ps(a, b0, c00), c01 = _mm256_fmadd_ps(a, b1, c01);
    a = _mm256_broadcast_ss(ap + 1);
    c10 = _mm256_fmadd_ps(a, b0, c10), c11 = _mm256_fmadd_ps(a, b1, c11);
    a = _mm256_broadcast_ss(ap + 2);
    c20 = _mm256_fmadd_ps(a, b0, c20), c21 = _mm256_fmadd_ps(a, b1, c21);
    a = _mm256_broadcast_ss(ap + 3);
    c30 = _mm256_fmadd_ps(a, b0, c30), c31 = _mm256_fmadd_ps(a, b1, c31);
    a = _mm256_broadcast_ss(ap + 4);
    c40 = _mm256_fmadd_ps(a, b0, c40), c41 = _mm256_fmadd_ps(a, b1, c41);
    a = _mm256_broadcast_ss(ap + 5);
    c50 = _mm256_fmadd_ps(a, b0, c50), c51 = _mm256_fmadd_ps(a, b1, c51);
    ap += kMr;
    bp += kNr;
  }
  if (te) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 b0 = te->bias ? _mm256_loadu_ps(te->bias) : zero, b1 = te->bias ? _mm256_loadu_ps(te->bias + 8) : zero;
    finish_row(*te, b0, b1, c00, c01, 0), finish_row(*te, b0, b1, c10, c11, 1);
    finish_row(*te, b0, b1, c20, c21, 2), finish_row(*te, b0, b1, c30, c31, 3);
    finish_row(*te, b0, b1, c40, c41, 4), finish_row(*te, b0, b1, c50, c51, 5);
  }
  _mm256_storeu_ps(c, c00), _mm256_storeu_ps(c + 8, c01);
  _mm256_storeu_ps(c + ldc, c10), _mm256_storeu_ps(c + ldc + 8, c11);
  _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
  _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
  _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
  _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}

// Two panels of B (32 columns) against P panels of A (6·P rows) in 512-bit
// registers: 12 · P accumulators. Each element of C is still one lane summed
// over k in order, so the bits are those of the 6 × 16 tile; the epilogue is
// the 6 × 16 tile's, on each half.
template <int P>
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void microkernel_avx512(int64_t kc, const float* ap,
                                                                            int64_t ap_next, const float* bp0,
                                                                            const float* bp1, float* c, int64_t ldc,
                                                                            bool first, const TileEpilogue* te) {
  constexpr int Rows = kMr * P;
  __m512 acc[Rows][2];
#pragma GCC unroll 12
  for (int i = 0; i < Rows; ++i) {
    acc[i][0] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(c + i * ldc);
    acc[i][1] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(c + i * ldc + kNr);
  }
#pragma GCC unroll 2
  for (int64_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(bp0 + k * kNr), b1 = _mm512_load_ps(bp1 + k * kNr);
#pragma GCC unroll 2
    for (int p = 0; p < P; ++p) {
      const float* a = ap + p * ap_next + k * kMr;
#pragma GCC unroll 6
      for (int i = 0; i < kMr; ++i) {
        const __m512 ai = _mm512_set1_ps(a[i]);
        acc[p * kMr + i][0] = _mm512_fmadd_ps(ai, b0, acc[p * kMr + i][0]);
        acc[p * kMr + i][1] = _mm512_fmadd_ps(ai, b1, acc[p * kMr + i][1]);
      }
    }
  }
  for (int i = 0; i < Rows; ++i) {
    for (int h = 0; h < 2; ++h) {
      alignas(64) float t[kNr];
      _mm512_store_ps(t, acc[i][h]);
      __m256 lo = _mm256_load_ps(t), hi = _mm256_load_ps(t + 8);
      if (te) {
        TileEpilogue half = te[h];
        const __m256 zero = _mm256_setzero_ps();
        const __m256 b0 = half.bias ? _mm256_loadu_ps(half.bias) : zero;
        const __m256 b1 = half.bias ? _mm256_loadu_ps(half.bias + 8) : zero;
        finish_row(half, b0, b1, lo, hi, i);
      }
      _mm256_storeu_ps(c + i * ldc + h * kNr, lo), _mm256_storeu_ps(c + i * ldc + h * kNr + 8, hi);
    }
  }
}

#endif

#if defined(__x86_64__)
// Six rows of A into one panel, eight depths at a time: a transposed 8 × 8
// block whose last two rows are zero, each column stored 8 wide where the
// next one overwrites the two extra floats.
__attribute__((target("avx2,fma"))) void pack_a_panel_avx2(int64_t rows, int64_t K, const float* a, int64_t lda,
                                                           float* ap) {
  int64_t k = 0;
  const __m256 zero = _mm256_setzero_ps();
  for (; k + 8 < K; k += 8) {
    __m256 r0 = rows > 0 ? _mm256_loadu_ps(a + k) : zero;
    __m256 r1 = rows > 1 ? _mm256_loadu_ps(a + lda + k) : zero;
    __m256 r2 = rows > 2 ? _mm256_loadu_ps(a + 2 * lda + k) : zero;
    __m256 r3 = rows > 3 ? _mm256_loadu_ps(a + 3 * lda + k) : zero;
    __m256 r4 = rows > 4 ? _mm256_loadu_ps(a + 4 * lda + k) : zero;
    __m256 r5 = rows > 5 ? _mm256_loadu_ps(a + 5 * lda + k) : zero;
    __m256 r6 = zero, r7 = zero;
    transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
    float* d = ap + k * kMr;
    _mm256_storeu_ps(d, r0);
    _mm256_storeu_ps(d + kMr, r1);
    _mm256_storeu_ps(d + 2 * kMr, r2);
    _mm256_storeu_ps(d + 3 * kMr, r3);
    _mm256_storeu_ps(d + 4 * kMr, r4);
    _mm256_storeu_ps(d + 5 * kMr, r5);
    _mm256_storeu_ps(d + 6 * kMr, r6);
    _mm256_storeu_ps(d + 7 * kMr, r7);
  }
  for (; k < K; ++k) {
    for (int64_t i = 0; i < kMr; ++i) ap[k * kMr + i] = i < rows ? a[i * lda + k] : 0.0f;
  }
}
#endif

void pack_b(int64_t kc, int64_t cols, const MatrixB& b, int64_t n0, int64_t k0, float* bp) {
#if defined(__x86_64__)
  if (b.layout == BLayout::NK && cols == kNr && has_avx2()) {
    pack_b_nk_avx2(kc, b.data + n0 * b.ld + k0, b.ld, bp);
    return;
  }
#endif
  pack_b_generic(kc, cols, b, n0, k0, bp);
}

void microkernel(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool first) {
#if defined(__x86_64__)
  if (has_avx2()) return microkernel_avx2(kc, ap, bp, c, ldc, first, nullptr);
#endif
  microkernel_generic(kc, ap, bp, c, ldc, first);
}

void apply_epilogue(const Epilogue& e, float* c, int64_t ldc, int64_t m0, int64_t n0, int64_t rows, int64_t cols) {
  if (!e.bias && e.activation == Activation::None && !e.residual) return;
  for (int64_t i = 0; i < rows; ++i) {
    float* ci = c + i * ldc;
    const float* ri = e.residual ? e.residual + (m0 + i) * e.ldr + n0 : nullptr;
    for (int64_t j = 0; j < cols; ++j) {
      float v = ci[j];
      if (e.bias) v += e.bias[n0 + j];
      v = activate(e.activation, v);
      if (ri) v += ri[j];
      ci[j] = v;
    }
  }
}

// A full tile at (m0, n0); on its last block with the epilogue in its store.
void full_tile(int64_t kc, const float* ap, const float* bp, float* c, int64_t ldc, bool first, bool last,
               const Epilogue& e, int64_t m0, int64_t n0) {
  const bool any = e.bias || e.activation != Activation::None || e.residual;
#if defined(__x86_64__)
  if (has_avx2()) {
    const TileEpilogue te = tile_epilogue(e, m0, n0);
    return microkernel_avx2(kc, ap, bp, c, ldc, first, last && any ? &te : nullptr);
  }
#endif
  microkernel_generic(kc, ap, bp, c, ldc, first);
  if (last) apply_epilogue(e, c, ldc, m0, n0, kMr, kNr);
}

#if defined(__x86_64__)
// Full tiles of 6·P rows × 32 columns at (m0, n0), two panels of B.
template <int P>
void wide_tile(int64_t kc, const float* ap, int64_t ap_next, const float* bp0, const float* bp1, float* c,
               int64_t ldc, bool first, bool last, const Epilogue& e, int64_t m0, int64_t n0) {
  const bool any = e.bias || e.activation != Activation::None || e.residual;
  const TileEpilogue te[2] = {tile_epilogue(e, m0, n0), tile_epilogue(e, m0, n0 + kNr)};
  microkernel_avx512<P>(kc, ap, ap_next, bp0, bp1, c, ldc, first, last && any ? te : nullptr);
}
#endif

// The parts of one product: blocks of columns, each packing its block of B
// once per depth block and running every row against it; rows are split too
// only when the columns alone give too few parts for the threads.
struct Plan {
  int64_t M, N, K;
  int64_t row_blocks, col_blocks, mc, nc;
  int64_t parts() const { return row_blocks * col_blocks; }
};

// Columns per part at most: a packed block of B (kKc deep) then stays within
// a core's L2 beside its block of A. At least two panels, so that each block
// of A read from L3 serves two.
constexpr int64_t kMaxPanelsPerPart = 4;

Plan plan_for(int64_t M, int64_t N, int64_t K, int threads) {
  Plan p{M, N, K, 1, 1, 0, 0};
  const int64_t panels = (N + kNr - 1) / kNr;
  // Parts per thread: the threads that finish first wait for the last
  // part, and a thread that is not scheduled delays the product by a part,
  // so parts are small. Rows are split too (each row block packs B again)
  // only when there are too few columns.
  const int64_t wanted = 4 * static_cast<int64_t>(threads);
  int64_t col_blocks = std::max<int64_t>((panels + kMaxPanelsPerPart - 1) / kMaxPanelsPerPart,
                                         std::min<int64_t>(2 * wanted, (panels + 1) / 2));
  const int64_t per_block = (panels + col_blocks - 1) / col_blocks;
  p.nc = per_block * kNr;
  p.col_blocks = (panels + per_block - 1) / per_block;
  const int64_t row_panels = (M + kMr - 1) / kMr;
  if (p.col_blocks < wanted && row_panels > 1) {
    const int64_t row_blocks = std::min<int64_t>((wanted + p.col_blocks - 1) / p.col_blocks, row_panels);
    p.mc = (row_panels + row_blocks - 1) / row_blocks * kMr;
  } else {
    p.mc = row_panels * kMr;
  }
  p.row_blocks = (M + p.mc - 1) / p.mc;
  return p;
}

// One part: rows of row block `rb`, columns of column block `cb`.
void run_part(const Plan& p, int64_t rb, int64_t cb, const float* ap, const MatrixB& b, float* c, int64_t ldc,
              const Epilogue& e) {
  const int64_t m0 = rb * p.mc, m1 = std::min(p.M, m0 + p.mc);
  const int64_t n0 = cb * p.nc, n1 = std::min(p.N, n0 + p.nc);
  const int64_t panels = (n1 - n0 + kNr - 1) / kNr;
  float* bp = sized(packed_b_buffer(), static_cast<std::size_t>(panels * kKc * kNr) + 16);
  bp = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(bp) + 63) & ~std::uintptr_t{63});
  alignas(64) float tile[kMr * kNr];
  const bool wide = has_avx512();
  for (int64_t k0 = 0; k0 < p.K; k0 += kKc) {
    const int64_t kc = std::min(kKc, p.K - k0);
    const bool first = k0 == 0, last = k0 + kc == p.K;
    for (int64_t jp = 0; jp < panels; ++jp) {
      const int64_t nj = n0 + jp * kNr;
      pack_b(kc, std::min(kNr, n1 - nj), b, nj, k0, bp + jp * kc * kNr);
    }
    // Rows kMc at a time, so that their block of A stays in L2 while every
    // panel of B passes by.
    for (int64_t i0 = m0; i0 < m1; i0 += kMc) {
      const int64_t i1 = std::min(m1, i0 + kMc);
      // One 6 × 16 tile, or an edge tile through a full one.
      auto one_tile = [&](int64_t jp, int64_t mi) {
        const int64_t nj = n0 + jp * kNr, cols = std::min(kNr, n1 - nj), rows = std::min(kMr, i1 - mi);
        const float* bpanel = bp + jp * kc * kNr;
        const float* apanel = ap + (mi / kMr) * p.K * kMr + k0 * kMr;
        float* ct = c + mi * ldc + nj;
        if (rows == kMr && cols == kNr) {
          full_tile(kc, apanel, bpanel, ct, ldc, first, last, e, mi, nj);
          return;
        }
        if (!first) {
          for (int64_t i = 0; i < rows; ++i) std::memcpy(tile + i * kNr, ct + i * ldc, cols * sizeof(float));
        }
        microkernel(kc, apanel, bpanel, tile, kNr, first);
        for (int64_t i = 0; i < rows; ++i) std::memcpy(ct + i * ldc, tile + i * kNr, cols * sizeof(float));
        if (last) apply_epilogue(e, ct, ldc, mi, nj, rows, cols);
      };
      for (int64_t jp = 0; jp < panels;) {
        const int64_t nj = n0 + jp * kNr;
#if defined(__x86_64__)
        // Two full panels at a time in 512-bit registers, 12 rows where
        // there are.
        if (wide && n1 - nj >= 2 * kNr) {
          const float* bp0 = bp + jp * kc * kNr;
          const float* bp1 = bp0 + kc * kNr;
          int64_t mi = i0;
          for (; mi + kMr <= i1; mi += kMr) {
            const float* apanel = ap + (mi / kMr) * p.K * kMr + k0 * kMr;
            float* ct = c + mi * ldc + nj;
            if (mi + 2 * kMr <= i1) {
              wide_tile<2>(kc, apanel, p.K * kMr, bp0, bp1, ct, ldc, first, last, e, mi, nj);
              mi += kMr;
            } else {
              wide_tile<1>(kc, apanel, p.K * kMr, bp0, bp1, ct, ldc, first, last, e, mi, nj);
            }
          }
          if (mi < i1) one_tile(jp, mi), one_tile(jp + 1, mi);
          jp += 2;
          continue;
        }
#endif
        for (int64_t mi = i0; mi < i1; mi += kMr) one_tile(jp, mi);
        ++jp;
      }
    }
  }
}

// The streaming kernel's shape for M rows of x: weight rows read together
// (each x chunk loaded once serves them all) and accumulators per output,
// enough independent chains to hide the multiply-add latency within the
// registers. Each output's sum has one order whatever the grouping, so a
// part's boundaries change no bits.
// With AVX-512's 32 vector registers (still used 256 bits wide, so the
// sums are the same) more weight rows fit beside the rows of x: more streams
// in flight per core. An even number of rows of x goes two to a 512-bit
// register (stream_span_pairs), four weight rows at a time.
template <int M, bool Wide>
struct StreamShape {
  static constexpr int rows = Wide ? (M <= 4 || M % 2 == 0 ? 4 : 2) : (M <= 2 ? 4 : M <= 4 ? 2 : 1);
  static constexpr int chains = M == 1 ? 2 : 1;
};

typedef float v8 __attribute__((vector_size(32)));

// With several rows of x the depth goes in spans of kSpan, each over a slice
// of up to kSliceRows weight rows, their sums carried between spans: x's span
// stays in L1 beside the weights streaming through (at 4 rows × 4096 deep
// the whole x would not), and the thread asks for the weights it reads next.
// On 8 threads, 512 deep moves 10–20 % more than the unblocked kernel with 2
// and 4 rows, 1024 and 4096 deep; one row, whose x fits, loses by it (and on
// one thread 4 rows 1024 deep lose about 10 %).
constexpr int64_t kSpan = 512, kSliceRows = 64;

__attribute__((always_inline)) inline float reduce(v8 t) { return ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7])); }

enum class Isa { Generic, Avx2, Avx512 };

// Asks for the line of each of R weight rows (ldw apart) that holds depth `at`.
template <int R>
__attribute__((always_inline)) inline void ask_for(const float* rows, int64_t ldw, int64_t at) {
  for (int r = 0; r < R; ++r) __builtin_prefetch(rows + r * ldw + at, 0, 3);
}

// Σ_k w[r][k]·x[m][k] for R weight rows from w over the depths k0 … k1 − 1
// (multiples of 8·A), added lane by lane to acc[r][m][a] as carried[(r·M +
// m)·A + a]: the order of each lane's sum is the unblocked one. xi holds the
// rows of x interleaved by eight (see interleave_rows). next, when not null,
// is where the thread reads after this span (R rows ldw apart).
template <int M, int R, int A, Isa I>
__attribute__((always_inline)) inline void stream_span(const float* w, int64_t ldw, const float* xi, int64_t k0,
                                                       int64_t k1, const float* next, v8* carried) {
  v8 acc[R][M][A];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) acc[r][m][a] = carried[(r * M + m) * A + a];
    }
  }
  // The hardware's prefetching alone keeps too few lines in flight, with one
  // row of x as with several: the next rows' lines are asked for at the pace
  // these are read (one row: 5-10 % off a step; several: 20 %). Further
  // ahead, or ahead within the same rows, did worse.
  // A mapped file's weights seldom start on a cache line (a safetensors
  // file's tensors are 8-byte aligned at best), and then a span of a row
  // touches one line more than it has sixteens of floats. So each row's
  // first line is asked for at the start, and each later one at the last
  // float of the sixteen: every line once, none left to a demand miss (on
  // such weights 4-6 % of a step).
  if (next) ask_for<R>(next, ldw, 0);
  for (int64_t k = k0; k < k1; k += 8 * A) {
    if (next && (k & 15) == 0) ask_for<R>(next, ldw, k - k0 + 15);
#pragma GCC unroll 8
    for (int a = 0; a < A; ++a) {
      v8 xv[M];
#pragma GCC unroll 8
      for (int m = 0; m < M; ++m) {
        std::memcpy(&xv[m], xi + (k + 8 * a) * M + 8 * m, 32);
        // Kept in a register for all R rows rather than loaded again for each.
        if constexpr (I == Isa::Avx2 && M <= 4) asm("" : "+x"(xv[m]));
        if constexpr (I == Isa::Avx512) asm("" : "+v"(xv[m]));
      }
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        v8 wv;
        std::memcpy(&wv, w + r * ldw + k + 8 * a, 32);
#pragma GCC unroll 8
        for (int m = 0; m < M; ++m) acc[r][m][a] += wv * xv[m];
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int m = 0; m < M; ++m) {
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) carried[(r * M + m) * A + a] = acc[r][m][a];
    }
  }
}

// Where a streaming product's output (m, j) goes: row m at m·ld, and j in
// blocks of `block` (none when 0) block_ld apart. A cursor walks j in order
// without dividing at every output.
struct OutputLayout {
  int64_t ld, block, block_ld;
  struct Cursor {
    int64_t at, left;  // j's place in a row, and the outputs left in its block
  };
  Cursor cursor(int64_t j) const {
    if (block <= 0) return {j, INT64_MAX};
    return {j / block * block_ld + j % block, block - j % block};
  }
  void advance(Cursor& c) const {
    if (--c.left > 0) {
      ++c.at;
    } else {
      c.at += block_ld - block + 1;
      c.left = block;
    }
  }
};

typedef float v16 __attribute__((vector_size(64)));

// stream_span for an even number of rows of x on AVX-512: rows 2p and 2p + 1
// of x, adjacent in xi, fill one 512-bit register, each weight chunk is
// broadcast to both halves, and one multiply-add serves two rows. Each lane
// is the same lane of the same sum as in stream_span, so the same bits, for
// half the multiply-adds.
template <int M, int R>
__attribute__((always_inline)) inline void stream_span_pairs(const float* w, int64_t ldw, const float* xi, int64_t k0,
                                                             int64_t k1, const float* next, v8* carried) {
  constexpr int P = M / 2;
  v16 acc[R][P];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) std::memcpy(&acc[r][p], carried + r * M + 2 * p, 64);
  }
  // Sixteen depths a turn: each weight row's 64 bytes in one load, each
  // half then copied to both halves of a register by a shuffle. Broadcasting
  // each half from memory was slower on this Zen 5: 1.5× in the cache, a few
  // percent from memory. Each lane still takes depth k, then k + 8.
  // The next rows' lines are asked for as in stream_span.
  int64_t k = k0;
  if (next) ask_for<R>(next, ldw, 0);
  for (; k + 16 <= k1; k += 16) {
    if (next) ask_for<R>(next, ldw, k - k0 + 15);
    v16 xa[P], xb[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      v16 t, u;
      std::memcpy(&t, xi + k * M + 16 * p, 64);
      std::memcpy(&u, xi + (k + 8) * M + 16 * p, 64);
      asm("" : "+v"(t), "+v"(u));  // in registers for all R rows
      xa[p] = t;
      xb[p] = u;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      v16 full, lo, hi;
      std::memcpy(&full, w + r * ldw + k, 64);
      asm("vshuff32x4 $0x44, %1, %1, %0" : "=v"(lo) : "v"(full));
      asm("vshuff32x4 $0xee, %1, %1, %0" : "=v"(hi) : "v"(full));
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) acc[r][p] += lo * xa[p];
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) acc[r][p] += hi * xb[p];
    }
  }
  for (; k < k1; k += 8) {
    if (next && (k & 15) == 0) ask_for<R>(next, ldw, k - k0 + 15);
    v16 xv[P];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) {
      v16 t;
      std::memcpy(&t, xi + k * M + 16 * p, 64);
      asm("" : "+v"(t));  // in a register for all R rows
      xv[p] = t;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      // The chunk to both halves in one load (the compiler would load, then shuffle).
      v16 wv;
      asm("vbroadcastf64x4 %1, %0" : "=v"(wv) : "m"(*reinterpret_cast<const float(*)[8]>(w + r * ldw + k)));
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) acc[r][p] += wv * xv[p];
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) std::memcpy(carried + r * M + 2 * p, &acc[r][p], 64);
  }
}

// y[m][r] = Σ_k w[r][k]·x[m][k] for the weight rows r0 … r1 − 1, then the
// epilogue. x itself serves the depth past the last 8·A.
template <int M, Isa I>
__attribute__((always_inline)) inline void stream_part(const float* w, int64_t ldw, const float* xi, const float* x,
                                                       float* y, int64_t in, const OutputLayout& out, int64_t r0,
                                                       int64_t r1, const Epilogue& e) {
  constexpr bool pairs = I == Isa::Avx512 && M % 2 == 0;
  constexpr int R = StreamShape<M, I == Isa::Avx512>::rows, A = StreamShape<M, I == Isa::Avx512>::chains;
  const int64_t deep = in & ~int64_t{8 * A - 1};
  const int64_t span = M > 1 ? kSpan : std::max<int64_t>(deep, 1);
  alignas(32) v8 carried[kSliceRows * M * A];
  for (int64_t r = r0; r < r1;) {
    const int64_t rows = std::min(kSliceRows, r1 - r), grouped = rows / R * R;
    const float* slice = w + r * ldw;
    std::fill(carried, carried + rows * M * A, v8{});
    for (int64_t k0 = 0; k0 < deep; k0 += span) {
      const int64_t k1 = std::min(deep, k0 + span);
      for (int64_t g = 0; g < grouped; g += R) {
        const float* next = g + R < grouped ? slice + (g + R) * ldw + k0 : k1 < deep ? slice + k1 : nullptr;
        if constexpr (pairs) {
          stream_span_pairs<M, R>(slice + g * ldw, ldw, xi, k0, k1, next, carried + g * M * A);
        } else {
          stream_span<M, R, A, I>(slice + g * ldw, ldw, xi, k0, k1, next, carried + g * M * A);
        }
      }
      for (int64_t g = grouped; g < rows; ++g) {
        stream_span<M, 1, A, I>(slice + g * ldw, ldw, xi, k0, k1, nullptr, carried + g * M * A);
      }
    }
    // Eight outputs of a row of x at a time: the sums, the bias, then the
    // activation eight at a time (as the packed product's tiles apply it),
    // then the residual.
    OutputLayout::Cursor place = out.cursor(r);
    for (int64_t i0 = 0; i0 < rows; i0 += 8) {
      const int64_t n = std::min<int64_t>(8, rows - i0);
      alignas(32) float v[kStreamRows][8] = {};
      for (int64_t i = i0; i < i0 + n; ++i) {
        for (int m = 0; m < M; ++m) {
          const v8* c = carried + (i * M + m) * A;
          v8 t = c[0];
          for (int a = 1; a < A; ++a) t += c[a];
          float s = reduce(t);
          for (int64_t k = deep; k < in; ++k) {
            s += slice[i * ldw + k] * x[m * in + k];
            // One multiply-add at a time: with AVX-512 the compiler would
            // vectorise this tail as separate multiplies and adds, other bits.
            if constexpr (I != Isa::Generic) asm("" : "+x"(s));
          }
          if (e.bias) s += e.bias[r + i];
          v[m][i - i0] = s;
        }
      }
      if (e.activation != Activation::None) {
        for (int m = 0; m < M; ++m) {
          if constexpr (I == Isa::Generic) {
            for (int64_t j = 0; j < n; ++j) v[m][j] = activate(e.activation, v[m][j]);
          } else {
            v8 t;
            std::memcpy(&t, v[m], 32);
            t = vec::activate(e.activation, t);
            std::memcpy(v[m], &t, 32);
          }
        }
      }
      for (int64_t i = i0; i < i0 + n; ++i, out.advance(place)) {
        for (int m = 0; m < M; ++m) {
          float s = v[m][i - i0];
          if (e.residual) s += e.residual[m * e.ldr + r + i];
          y[m * out.ld + place.at] = s;
        }
      }
    }
    r += rows;
  }
}

using StreamKernel = void (*)(const float*, int64_t, const float*, const float*, float*, int64_t,
                              const OutputLayout&, int64_t, int64_t, const Epilogue&);

template <int M>
__attribute__((target("avx2,fma"))) void stream_avx2(const float* w, int64_t ldw, const float* xi, const float* x,
                                                     float* y, int64_t in, const OutputLayout& out, int64_t r0,
                                                     int64_t r1, const Epilogue& e) {
  stream_part<M, Isa::Avx2>(w, ldw, xi, x, y, in, out, r0, r1, e);
}

template <int M>
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void stream_avx512(const float* w, int64_t ldw, const float* xi,
                                                                       const float* x, float* y, int64_t in,
                                                                       const OutputLayout& out, int64_t r0,
                                                                       int64_t r1, const Epilogue& e) {
  stream_part<M, Isa::Avx512>(w, ldw, xi, x, y, in, out, r0, r1, e);
}

template <int M>
void stream_generic(const float* w, int64_t ldw, const float* xi, const float* x, float* y, int64_t in,
                    const OutputLayout& out, int64_t r0, int64_t r1, const Epilogue& e) {
  stream_part<M, Isa::Generic>(w, ldw, xi, x, y, in, out, r0, r1, e);
}

// The M rows of x [M, in] as xi[c·8M + 8m + j] = x[m][8c + j]: the eight
// depths of every row that a step of the kernel reads lie together, instead
// of M lines a multiple of 4 KB apart that fall into one set of the L1 cache
// with the weight rows streaming through it.
const float* interleave_rows(int64_t M, int64_t in, const float* x, std::vector<float>& buffer) {
  if (M == 1) return x;
  const int64_t chunks = in / 8;
  float* xi = line_aligned(buffer, static_cast<std::size_t>(chunks * 8 * M));
  for (int64_t c = 0; c < chunks; ++c) {
    for (int64_t m = 0; m < M; ++m) {
      for (int64_t j = 0; j < 8; ++j) xi[(c * M + m) * 8 + j] = x[m * in + c * 8 + j];
    }
  }
  return xi;
}

template <bool Avx2>
__attribute__((always_inline)) inline void weighted_part(int64_t M, int64_t S, int64_t N, const float* p, const float* v, int64_t ldv, float* c,
                   int64_t ldc) {
  for (int64_t m = 0; m < M; ++m) std::fill(c + m * ldc, c + m * ldc + N, 0.0f);
  for (int64_t s = 0; s < S; ++s) {
    const float* vs = v + s * ldv;
    for (int64_t m = 0; m < M; ++m) {
      const float ps = p[m * S + s];
      float* cm = c + m * ldc;
      for (int64_t j = 0; j < N; ++j) cm[j] += ps * vs[j];
    }
  }
}

// Columns V·(width of Vec) of MB rows of C, their sums kept in registers
// over all of S. Each output still takes its terms in order, each fused as
// the plain loop's are, so the bits do not depend on the tile.
template <int MB, int V, typename Vec>
__attribute__((always_inline)) inline void weighted_tile(int64_t S, const float* p, const float* v, int64_t ldv,
                                                         float* c, int64_t ldc) {
  constexpr int W = sizeof(Vec) / sizeof(float);
  Vec acc[MB][V] = {};
  for (int64_t s = 0; s < S; ++s) {
    Vec vs[V];
#pragma GCC unroll 4
    for (int k = 0; k < V; ++k) std::memcpy(&vs[k], v + s * ldv + k * W, sizeof(Vec));
#pragma GCC unroll 4
    for (int m = 0; m < MB; ++m) {
      const float ps = p[m * S + s];
#pragma GCC unroll 4
      for (int k = 0; k < V; ++k) acc[m][k] += ps * vs[k];
    }
  }
#pragma GCC unroll 4
  for (int m = 0; m < MB; ++m) {
#pragma GCC unroll 4
    for (int k = 0; k < V; ++k) std::memcpy(c + m * ldc + k * W, &acc[m][k], sizeof(Vec));
  }
}

// Up to four rows of C at a time in tiles of V vectors; the columns past the
// last tile by the plain loop.
template <int V, typename Vec>
__attribute__((always_inline)) inline void weighted_tiles(int64_t M, int64_t S, int64_t N, const float* p,
                                                          const float* v, int64_t ldv, float* c, int64_t ldc) {
  constexpr int64_t cols = V * static_cast<int64_t>(sizeof(Vec) / sizeof(float));
  const int64_t tiled = N / cols * cols;
  for (int64_t m0 = 0; m0 < M; m0 += 4) {
    const float* pm = p + m0 * S;
    float* cm = c + m0 * ldc;
    for (int64_t j = 0; j < tiled; j += cols) {
      switch (std::min<int64_t>(4, M - m0)) {
        case 4: weighted_tile<4, V, Vec>(S, pm, v + j, ldv, cm + j, ldc); break;
        case 3: weighted_tile<3, V, Vec>(S, pm, v + j, ldv, cm + j, ldc); break;
        case 2: weighted_tile<2, V, Vec>(S, pm, v + j, ldv, cm + j, ldc); break;
        default: weighted_tile<1, V, Vec>(S, pm, v + j, ldv, cm + j, ldc); break;
      }
    }
  }
  if (tiled < N) weighted_part<true>(M, S, N - tiled, p, v + tiled, ldv, c + tiled, ldc);
}

__attribute__((target("avx2,fma"))) void weighted_avx2(int64_t M, int64_t S, int64_t N, const float* p,
                                                       const float* v, int64_t ldv, float* c, int64_t ldc) {
  weighted_tiles<2, v8>(M, S, N, p, v, ldv, c, ldc);
}

__attribute__((target("avx512f,avx512vl,avx2,fma"))) void weighted_avx512(int64_t M, int64_t S, int64_t N,
                                                                         const float* p, const float* v, int64_t ldv,
                                                                         float* c, int64_t ldc) {
  weighted_tiles<4, v16>(M, S, N, p, v, ldv, c, ldc);
}

template <int M>
StreamKernel pick_stream() {
  if (has_avx512()) return &stream_avx512<M>;
  return has_avx2() ? &stream_avx2<M> : &stream_generic<M>;
}

StreamKernel stream_kernel(int64_t rows) {
  switch (rows) {
    case 1: return pick_stream<1>();
    case 2: return pick_stream<2>();
    case 3: return pick_stream<3>();
    case 4: return pick_stream<4>();
    case 5: return pick_stream<5>();
    case 6: return pick_stream<6>();
    case 7: return pick_stream<7>();
    case 8: return pick_stream<8>();
  }
  return nullptr;
}

std::atomic<bool> avx512_allowed{true};

}  // namespace

bool has_avx512() {
#if defined(__x86_64__)
  static const bool yes = has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return yes && avx512_allowed.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void allow_avx512(bool allowed) { avx512_allowed.store(allowed); }

void gemm_all(int64_t M, int64_t K, const float* a, int64_t lda, const GemmTarget* targets, int64_t count,
              bool parallel) {
  if (M <= 0) return;
  if (K == 0) {
    for (int64_t i = 0; i < count; ++i) {
      const GemmTarget& t = targets[i];
      for (int64_t r = 0; r < M; ++r) std::fill(t.c + r * t.ldc, t.c + r * t.ldc + t.N, 0.0f);
      if (t.N > 0) apply_epilogue(t.e, t.c, t.ldc, 0, 0, M, t.N);
    }
    return;
  }
  Pool& pool = Pool::instance();
  const int threads = parallel ? pool.threads() : 1;
  // The products' parts one after another: part t belongs to the product
  // whose range [first[i], first[i + 1]) holds it.
  std::vector<Plan> plans(static_cast<std::size_t>(count));
  std::vector<int64_t> first(static_cast<std::size_t>(count) + 1, 0);
  for (int64_t i = 0; i < count; ++i) {
    const auto u = static_cast<std::size_t>(i);
    if (targets[i].N > 0) plans[u] = plan_for(M, targets[i].N, K, threads);
    first[u + 1] = first[u] + (targets[i].N > 0 ? plans[u].parts() : 0);
  }
  const int64_t total = first.back();
  const int64_t a_panels = (M + kMr - 1) / kMr;
  float* ap = sized(packed_a_buffer(), static_cast<std::size_t>(a_panels * K * kMr));
  auto pack_panels = [&](int64_t p0, int64_t p1) {
    for (int64_t q = p0; q < p1; ++q) {
#if defined(__x86_64__)
      if (has_avx2()) {
        pack_a_panel_avx2(std::min(kMr, M - q * kMr), K, a + q * kMr * lda, lda, ap + q * K * kMr);
        continue;
      }
#endif
      pack_a_panel(std::min(kMr, M - q * kMr), K, a + q * kMr * lda, lda, ap + q * K * kMr);
    }
  };
  auto parts = [&](int64_t t0, int64_t t1) {
    std::size_t i = 0;
    for (int64_t t = t0; t < t1; ++t) {
      while (t >= first[i + 1]) ++i;
      const Plan& p = plans[i];
      const int64_t local = t - first[i];
      run_part(p, local % p.row_blocks, local / p.row_blocks, ap, targets[i].b, targets[i].c, targets[i].ldc,
               targets[i].e);
    }
  };
  if (!parallel) {
    pack_panels(0, a_panels);
    parts(0, total);
    return;
  }
  pool.run(a_panels, pool.chunks_for(a_panels, std::max<int64_t>(1, 16384 / K)), pack_panels);
  pool.run(total, total, parts);
}

void gemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const MatrixB& b, float* c, int64_t ldc,
          const Epilogue& e, bool parallel) {
  if (N <= 0) return;
  const GemmTarget t{b, N, c, ldc, e};
  gemm_all(M, K, a, lda, &t, 1, parallel);
}

void stream_rows(int64_t M, int64_t N, int64_t K, const float* a, const float* w, int64_t ldw, float* c,
                 const Epilogue& e, bool parallel) {
  const StreamTarget t{w, ldw, N, c, e};
  stream_rows_all(M, K, a, &t, 1, parallel);
}

float* line_aligned(std::vector<float>& v, std::size_t n) {
  float* p = sized(v, n + 16);
  return p + (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64 / sizeof(float);
}

namespace {

void pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// The rows [r0, r1) of the targets' range, each target's part on the kernel.
void stream_range(StreamKernel k, int64_t K, const float* ai, const float* a, const StreamTarget* targets,
                  int64_t count, int64_t r0, int64_t r1) {
  int64_t first = 0;
  for (int64_t i = 0; i < count && r0 < r1; first += targets[i].n, ++i) {
    const StreamTarget& t = targets[i];
    const int64_t lo = std::max(r0, first), hi = std::min(r1, first + t.n);
    if (lo >= hi) continue;
    const OutputLayout out{t.ldc > 0 ? t.ldc : t.n, t.block, t.block_ld};
    k(t.w, t.ldw, ai, a, t.c, K, out, lo - first, hi - first, t.e);
  }
}

// The parts a job streams in: whole 16-row units, so that no two threads
// write the same cache line of C.
int64_t stream_parts(const Pool& pool, int64_t units, int64_t K) {
  const int64_t grain = std::max<int64_t>(1, kStreamGrain / std::max<int64_t>(1, K * kUnit));
  return pool.chunks_for(units, grain, kStreamPartsPerThread);
}

}  // namespace

void stream_rows_all(int64_t M, int64_t K, const float* a, const StreamTarget* targets, int64_t count,
                     bool parallel, bool interleaved) {
  StreamKernel k = stream_kernel(M);
  if (!k) return;
  if (interleaved && K % 8 != 0) throw std::invalid_argument("an interleaved input's depth is a multiple of 8");
  thread_local std::vector<float> buffer;
  const float* ai = interleaved ? a : interleave_rows(M, K, a, buffer);
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) total += targets[i].n;
  if (!parallel) {
    stream_range(k, K, ai, a, targets, count, 0, total);
    return;
  }
  Pool& pool = Pool::instance();
  const int64_t units = (total + kUnit - 1) / kUnit;
  pool.run(units, stream_parts(pool, units, K), [&](int64_t u0, int64_t u1) {
    stream_range(k, K, ai, a, targets, count, u0 * kUnit, std::min(total, u1 * kUnit));
  });
}

void stream_rows_then(int64_t M, int64_t K, const float* a, const StreamTarget* targets, int64_t count,
                      const AfterStream& after) {
  StreamKernel k = stream_kernel(M);
  if (!k) throw std::invalid_argument("a streaming product takes 1 to 8 rows");
  // Not stream_rows_all's buffer: the caller's tasks stream products of
  // their own while the other threads still read this.
  thread_local std::vector<float> buffer;
  const float* ai = interleave_rows(M, K, a, buffer);
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) total += targets[i].n;
  Pool& pool = Pool::instance();
  const int64_t units = (total + kUnit - 1) / kUnit, parts = stream_parts(pool, units, K);
  // The last product's parts, which start once every task is done.
  const int64_t last_total = after.last ? after.last->n : 0;
  const int64_t last_units = (last_total + kUnit - 1) / kUnit;
  const int64_t last_parts = after.last ? stream_parts(pool, last_units, after.last_depth) : 0;
  if (after.last && after.last_depth % 8 != 0) {
    throw std::invalid_argument("an interleaved input's depth is a multiple of 8");
  }
  // The job's items: the products' parts first, then the tasks, then the
  // last product's parts. The pool hands items out in order, so an item
  // waits only on items already taken by running threads (or, on the
  // calling thread alone, on none).
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[static_cast<std::size_t>(units)]());
  std::atomic<int64_t> tasks_done{0};
  std::atomic<bool> failed{false};
  auto guarded = [&](const auto& f) {
    try {
      f();
    } catch (...) {
      failed.store(true);
      throw;
    }
  };
  auto wait_for = [&](const auto& ready) {
    while (!ready()) {
      if (failed.load(std::memory_order_relaxed)) return false;  // the item's own error is raised
      pause();
    }
    return true;
  };
  auto item = [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      if (i < parts) {
        const int64_t u0 = units * i / parts, u1 = units * (i + 1) / parts;
        guarded([&] { stream_range(k, K, ai, a, targets, count, u0 * kUnit, std::min(total, u1 * kUnit)); });
        for (int64_t u = u0; u < u1; ++u) done[static_cast<std::size_t>(u)].store(true, std::memory_order_release);
        continue;
      }
      if (i < parts + after.tasks) {
        const int64_t task = i - parts, lo = after.first_row(task);
        int64_t first = 0;
        for (int64_t t = 0; t < count; first += targets[t].n, ++t) {
          for (int64_t u = (first + lo) / kUnit; u <= (first + lo + after.rows - 1) / kUnit; ++u) {
            auto& flag = done[static_cast<std::size_t>(u)];
            if (!wait_for([&] { return flag.load(std::memory_order_acquire); })) return;
          }
        }
        guarded([&] { after.run(task); });
        tasks_done.fetch_add(1, std::memory_order_release);
        continue;
      }
      if (!wait_for([&] { return tasks_done.load(std::memory_order_acquire) == after.tasks; })) return;
      const int64_t p = i - parts - after.tasks;
      const int64_t u0 = last_units * p / last_parts, u1 = last_units * (p + 1) / last_parts;
      stream_range(k, after.last_depth, after.last_input, after.last_input, after.last, 1, u0 * kUnit,
                   std::min(last_total, u1 * kUnit));
    }
  };
  const int64_t items = parts + after.tasks + last_parts;
  pool.run(items, items, item);
}

void weighted_rows(int64_t M, int64_t S, int64_t N, const float* p, const float* v, int64_t ldv, float* c,
                   int64_t ldc) {
  if (has_avx512()) weighted_avx512(M, S, N, p, v, ldv, c, ldc);
  else if (has_avx2()) weighted_avx2(M, S, N, p, v, ldv, c, ldc);
  else weighted_part<false>(M, S, N, p, v, ldv, c, ldc);
}

}  // namespace transformers::kernels
