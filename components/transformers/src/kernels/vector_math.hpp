#pragma once
// Vectorised exp and row operations shared by the kernels (AVX2 with FMA;
// the callers check the CPU with has_avx2()).
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>

#include "kernels/activation.hpp"

namespace transformers::kernels {

// Whether this CPU runs the AVX2 and FMA kernels.
inline bool has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

// Whether the products use AVX-512 (F and VL): the packed product's 512-bit
// tiles, and the streaming kernel's 32 registers. Either gives the bits of
// the AVX2 kernels; turned off, the tests compare the two.
bool has_avx512();
void allow_avx512(bool allowed);

}  // namespace transformers::kernels

#if defined(__x86_64__)
namespace transformers::kernels::vec {

// e^x to about one unit in the last place (the usual range reduction to
// 2^n · e^r, |r| ≤ ln 2 / 2, and a degree-6 polynomial); 0 below −87.3, where
// the float result would be denormal.
__attribute__((target("avx2,fma"))) inline __m256 exp(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.3f), hi = _mm256_set1_ps(88.3f);
  const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(under, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
}

// GELU with erf through erfc(z) = t·e^(−z² + P(t)), t = 1/(1 + z/2), for
// z = |x|/√2 (the formula's relative error is below 1.2e-7 over all z; in
// float, rounding −z² + P adds about z²·6e-8): x·erfc(z)/2 below 0 and
// x·(1 − erfc(z)/2) above, so neither tail cancels.
__attribute__((target("avx2,fma"))) inline __m256 gelu(__m256 x) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), x), _mm256_set1_ps(0.70710678118654752f));
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(half, z, one));
  __m256 p = _mm256_set1_ps(0.17087277f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
  const __m256 half_erfc = _mm256_mul_ps(half, _mm256_mul_ps(t, exp(_mm256_fnmadd_ps(z, z, p))));
  const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_mul_ps(x, _mm256_blendv_ps(_mm256_sub_ps(one, half_erfc), half_erfc, negative));
}

// GELU's tanh form as x·σ(2u), u = √(2/π)·(x + 0.044715·x³): the same
// function, without 1 + tanh(u) cancelling for negative x.
__attribute__((target("avx2,fma"))) inline __m256 gelu_tanh(__m256 x) {
  const __m256 x3 = _mm256_mul_ps(_mm256_mul_ps(x, x), x);
  const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.79788456080286536f), _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), x3, x));
  const __m256 a = _mm256_mul_ps(_mm256_set1_ps(-2.0f), u);
  // Past exp's clamp the value is x / (1 + ∞): 0, or NaN for x = −∞ as in
  // the one-value form.
  const __m256 gone = _mm256_cmp_ps(a, _mm256_set1_ps(88.0f), _CMP_GT_OQ);
  return _mm256_blendv_ps(_mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), exp(a))),
                          _mm256_mul_ps(x, _mm256_setzero_ps()), gone);
}

__attribute__((target("avx2,fma"))) inline __m256 activate(Activation a, __m256 x) {
  switch (a) {
    case Activation::None: return x;
    case Activation::Relu: return _mm256_max_ps(x, _mm256_setzero_ps());
    case Activation::Gelu: return gelu(x);
    case Activation::GeluTanh: return gelu_tanh(x);
  }
  return x;
}

__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) inline float hmax(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace transformers::kernels::vec
#endif
