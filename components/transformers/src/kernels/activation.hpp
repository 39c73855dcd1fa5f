#pragma once
// The activations a product's pass applies after the bias, one value at a
// time (vector_math.hpp has them eight at a time).
#include <cmath>
#include <cstdint>

namespace transformers::kernels {

enum class Activation : std::uint8_t { None, Relu, Gelu, GeluTanh };

// One value: GELU with erf, and GELU's tanh form as x·σ(2u), written so that
// neither tail cancels (1 + erf and 1 + tanh lose every digit below −5).
inline float gelu(float x) { return 0.5f * x * std::erfc(-x * 0.70710678118654752f); }
inline float gelu_tanh(float x) {
  const float u = 0.79788456080286536f * (x + 0.044715f * x * x * x);
  return x / (1.0f + std::exp(-2.0f * u));
}

inline float activate(Activation a, float x) {
  switch (a) {
    case Activation::None: return x;
    case Activation::Relu: return x > 0.0f ? x : 0.0f;
    case Activation::Gelu: return gelu(x);
    case Activation::GeluTanh: return gelu_tanh(x);
  }
  return x;
}

}  // namespace transformers::kernels
