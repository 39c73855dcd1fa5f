#pragma once
// Building blocks of the transformer models: plain structs that hold weight
// views taken from a mapped SafeTensors file (never copies) and run inference
// only. The model files (models/*.cpp) compose them from their configuration.
//
// Shapes: hidden states are [rows, T, d_model]; attention works on
// [rows, heads, T, head_dim]. An attention bias is added to the scores and
// broadcasts to [rows, heads, T, S] (masks: 0 where allowed, the lowest float
// where not; position biases add to it).
//
// Beams: in decoding, the decoder has rows = inputs × beams (the beams of
// input b are rows b·beams … b·beams + beams − 1), while the encoder states
// and the cross-attention keys/values keep one row per input. Cross-attention
// broadcasts over the beams without copying the keys/values.
#include <ATen/TensorOperators.h>
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/weight_reader.hpp"
#include "kernels.hpp"
#include "runtime/result.hpp"

namespace transformers::layers {

struct Linear {
  at::Tensor weight;  // [out, in]
  at::Tensor bias;    // [out], or undefined
  // Reads `<prefix>.weight` and, when `with_bias`, `<prefix>.bias`.
  static Linear read(WeightReader& w, const std::string& prefix, int64_t in, int64_t out, bool with_bias = true);
  // [..., in] → [..., out]; the options' residual has the result's shape.
  at::Tensor forward(const at::Tensor& x, const kernels::LinearOptions& options = {}) const;
};

// Several products of one input in one job on the pool (a layer's query,
// key and value projections).
// `into`, where given, is where a product's result goes, split by heads (see
// kernels::Product).
std::vector<at::Tensor> forward_all(const std::vector<const Linear*>& linears, const at::Tensor& x,
                                    const std::vector<kernels::Activation>& activations = {},
                                    const std::vector<at::Tensor>& into = {});

struct LayerNorm {
  at::Tensor weight, bias;  // [d]
  double eps = 1e-5;
  static LayerNorm read(WeightReader& w, const std::string& prefix, int64_t d, double eps);
  at::Tensor forward(const at::Tensor& x) const;
  // x = forward(x), in x's own storage when it can be: for a result that
  // nothing else holds (the same bits either way).
  void forward_(at::Tensor& x) const;
};

// Root-mean-square norm without mean and bias (T5).
struct RmsNorm {
  at::Tensor weight;  // [d]
  double eps = 1e-6;
  static RmsNorm read(WeightReader& w, const std::string& name, int64_t d, double eps);
  at::Tensor forward(const at::Tensor& x) const;
};

enum class Activation { Relu, Gelu, GeluNew, Silu, Tanh };
// From a config.json name: "relu", "gelu", "gelu_new" (also "gelu_fast",
// "gelu_pytorch_tanh"), "silu"/"swish", "tanh".
runtime::Result<Activation, std::string> parse_activation(const std::string& name);
at::Tensor activate(Activation a, const at::Tensor& x);
// The same in place, on x's rows in parallel; with `gate`, x = act(x)·gate.
void activate_(Activation a, at::Tensor& x, const at::Tensor& gate = {});

// fc2(act(fc1(x))); with a gate (T5's gated FFN): fc2(act(fc1(x)) * gate(x)).
// With a residual, it is added in fc2's pass.
struct FeedForward {
  Linear fc1, fc2;
  Linear gate;  // weight undefined when not gated
  Activation activation = Activation::Relu;
  at::Tensor forward(const at::Tensor& x, const at::Tensor& residual = {}) const;
};

struct Embedding {
  at::Tensor weight;  // [n, d]
  at::Tensor forward(const at::Tensor& ids) const;  // [rows, T] → [rows, T, d]
};

struct DecoderState;

// Keys and values of one attention, [rows, heads, S, head_dim].
struct KeyValue {
  at::Tensor key, value;
  bool empty() const { return !key.defined(); }
};

struct MultiHeadAttention {
  Linear query, key, value, output;
  int64_t heads = 0;
  int64_t head_dim = 0;
  double scaling = 1.0;  // applied to the queries (1/sqrt(head_dim), or 1 for T5)

  // Reads q_proj/k_proj/v_proj/out_proj (or the names given) under `prefix`.
  static MultiHeadAttention read(WeightReader& w, const std::string& prefix, int64_t d_model, int64_t heads,
                                 double scaling, bool with_bias = true,
                                 const std::vector<std::string>& names = {"q_proj", "k_proj", "v_proj", "out_proj"},
                                 int64_t inner_dim = 0);

  // [rows, T, d] → [rows, heads, T, head_dim] and back.
  at::Tensor split_heads(const at::Tensor& x) const;
  at::Tensor merge_heads(const at::Tensor& x) const;

  // Self-attention of x [rows, T, d]. A residual [rows, T, d] is added in the
  // output projection's pass.
  at::Tensor self_attention(const at::Tensor& x, const at::Tensor& bias, const at::Tensor& residual = {}) const;
  // The same with the keys and values kept in a decoder's growing cache: the
  // T new ones are appended (the cache grows by T steps) and the queries
  // attend to all.
  at::Tensor self_attention(const at::Tensor& x, const at::Tensor& bias, DecoderState& state, int64_t layer,
                            const at::Tensor& residual = {}) const;
  // Keys/values of the encoder states [inputs, S, d], computed once per input.
  KeyValue memory(const at::Tensor& states) const;
  // Attention of x [inputs·beams, T, d] to memory of [inputs, …] rows.
  at::Tensor cross_attention(const at::Tensor& x, const KeyValue& memory, const at::Tensor& bias,
                             const at::Tensor& residual = {}) const;

 private:
  at::Tensor attend_and_project(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                const at::Tensor& bias, double q_scale, const at::Tensor& residual) const;
};

// softmax(q·kᵀ + bias)·v, q already scaled. q has rows = k rows × beams
// (beams ≥ 1); bias broadcasts to [k rows, heads, beams·T, S] when beams > 1,
// and must then not vary over the beam rows (a padding mask of the input).
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias);

// Additive masks. `mask` is [rows, S] of 1 (keep) / 0 (padding).
at::Tensor padding_bias(const at::Tensor& mask);        // [rows, 1, 1, S]
at::Tensor causal_bias(int64_t t, int64_t past);         // [1, 1, t, past + t]; empty tensor when t == 1
float mask_value();                                      // the lowest float

// Sinusoidal position embeddings of `positions` (any shape, int64) → [..., d].
// Layout "fairseq" (M2M-100/NLLB): freq_i = exp(−i·ln(10000)/(half − 1)),
// [sin(p·f) | cos(p·f)], zero for the padding position.
at::Tensor sinusoidal_fairseq(const at::Tensor& positions, int64_t d, int64_t padding_idx);
// Layout of Pegasus (and Marian): angle_j = p / 10000^(2·⌊j/2⌋/d), the sines of
// the even j in the first half, the cosines of the odd j in the second.
// The whole table of `n` positions.
at::Tensor sinusoidal_table_pegasus(int64_t n, int64_t d);

}  // namespace transformers::layers

namespace transformers {

// What a decoder keeps between steps. `tensors` have the decoder rows
// (inputs × beams) as first dimension, such as per-layer self-attention keys
// and values, and follow the beams when they are reordered. `per_input` have
// one row per input, such as cross-attention keys and values that all beams of
// an input share: they are never reordered (beams stay within their input).
//
// With `steps` set (≥ 0), `tensors` are buffers [rows, heads, room, d] with
// room for more steps, of which the first `steps` are filled: a step writes
// its keys and values in place instead of copying the cache into a longer one.
struct DecoderCache {
  std::vector<at::Tensor> tensors;
  std::vector<at::Tensor> per_input;
  int64_t steps = -1;
  bool empty() const { return tensors.empty() && per_input.empty(); }
  // Keeps the rows of `rows` (beam reordering); an identity reordering is free.
  void select_rows(const at::Tensor& rows);
};

}  // namespace transformers

namespace transformers::layers {

// The self-attention caches of a decoder: two tensors per layer in the
// DecoderCache (reordered with the beams), and the cross-attention
// keys/values per input (not reordered).
struct DecoderState {
  DecoderCache* cache = nullptr;
  int64_t layers = 0;
  // The number of steps already in the cache (0 without a cache).
  int64_t past() const;
  KeyValue self(int64_t layer) const;
  void set_self(int64_t layer, const KeyValue& kv);
  // The room for T more steps of `layer` ([rows, heads, T, d] each, after
  // the past steps, in the cache's growing buffers), where the step's key
  // and value products write; once they have, every step's.
  KeyValue room_for_self(int64_t layer, int64_t rows, int64_t heads, int64_t t, int64_t d,
                         const at::TensorOptions& options);
  KeyValue self_through(int64_t layer, int64_t t) const;
  // Once every layer has appended: the cache holds `t` more steps.
  void advance(int64_t t);
  bool has_memory() const;
  KeyValue memory(int64_t layer) const;
  void set_memory(int64_t layer, const KeyValue& kv);
  void init();  // sizes an empty cache for `layers`
};

// Every layer's cross-attention keys and values of the encoder states, in
// one job on the pool (the encoder states packed once), kept in the cache:
// the first step of a generation, whose products are of many rows but only
// a layer's width each.
void remember_all(DecoderState& state, const std::vector<const MultiHeadAttention*>& attentions,
                  const at::Tensor& states);

// The same for a decoder's layers (each with its `cross_attn`), once: only
// with a cache that holds no keys and values yet.
template <typename Layers>
void remember_cross_attention(DecoderState& state, const Layers& layers, const at::Tensor& states) {
  if (!state.cache || state.has_memory()) return;
  std::vector<const MultiHeadAttention*> cross;
  for (const auto& l : layers) cross.push_back(&l.cross_attn);
  remember_all(state, cross, states);
}

}  // namespace transformers::layers
