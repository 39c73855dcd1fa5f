/*
 * Builds T5 and LongT5 encoder-decoders and runs them with RMS norms and a feed-forward that is
 * gated or plain, as parse_t5_feed_forward decides. Only the first encoder and decoder layers read
 * relative-bias tables. encode and decode turn query–key offsets into buckets through
 * relative_position_bucket and look the buckets up once for all layers. LongT5 encoders instead
 * use TransientGlobalAttention with a context built once from the mask. decode extends the cache
 * when one is given, and a tied head scales the final states by 1/√d_model.
 */
#include "models/t5.hpp"

#include <ATen/ops/abs.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/full_like.h>
#include <ATen/ops/log.h>
#include <ATen/ops/minimum.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

namespace transformers::models {

namespace {

// The book-summary LongT5 was trained on inputs of this many tokens; its
// config keeps the base model's n_positions.
constexpr int64_t kLongT5Tokens = 16384;

std::vector<std::string> t5_names() { return {"q", "k", "v", "o"}; }

}  // namespace

// With 32 buckets and max distance 128, bidirectional mode gives 16 buckets per direction and
// max_exact 8. Offset −3 lands in bucket 3. Offset +20 takes the upper half (16) plus 8 +
// ⌊log(20/8)/log(16)·8⌋ = 8 + 2, for bucket 26.
at::Tensor relative_position_bucket(const at::Tensor& relative, bool bidirectional, int64_t buckets,
                                    int64_t max_distance) {
  at::Tensor rel = relative.to(at::kLong);
  at::Tensor out = at::zeros_like(rel);
  if (bidirectional) {
    buckets /= 2;
    out = out + rel.gt(0).to(at::kLong) * buckets;
    rel = at::abs(rel);
  } else {
    rel = -at::minimum(rel, at::zeros_like(rel));
  }
  const int64_t max_exact = buckets / 2;
  // Distances below max_exact keep a bucket each; where() takes `large` only for the others.
  at::Tensor small = rel.lt(max_exact);
  // The same float operations as the reference, so that every distance falls
  // in the same bucket.
  at::Tensor large = at::log(rel.to(at::kFloat) / static_cast<double>(max_exact)) /
                     std::log(static_cast<double>(max_distance) / static_cast<double>(max_exact)) *
                     static_cast<double>(buckets - max_exact);
  large = large.to(at::kLong) + max_exact;
  // Distances of max_distance and beyond all share the last bucket.
  large = at::minimum(large, at::full_like(large, buckets - 1));
  return out + at::where(small, rel, large);
}

// For example, "gated-gelu" becomes a gated gelu_new and "relu" a plain relu; any other hyphenated
// name is rejected.
runtime::Result<T5FeedForwardKind, std::string> parse_t5_feed_forward(const std::string& proj) {
  T5FeedForwardKind k;
  std::string act = proj;
  // rfind at position 0 succeeds only when the string starts with the prefix.
  if (proj.rfind("gated-", 0) == 0) {
    k.gated = true;
    act = proj.substr(6);
    // The gated GELU of T5 v1.1 and LongT5 is the tanh approximation.
    if (act == "gelu") act = "gelu_new";
  } else if (proj.find('-') != std::string::npos) {
    return runtime::err("unsupported feed_forward_proj " + proj);
  }
  auto a = layers::parse_activation(act);
  if (!a) return runtime::err("feed_forward_proj: " + a.error());
  k.activation = *a;
  return k;
}

runtime::Result<std::unique_ptr<T5Model>, std::string> T5Model::build(const T5Config& c, WeightReader& w) {
  const bool long_t5 = c.long_inputs;
  // The first layers hold the relative position tables.
  if (c.num_layers < 1 || c.num_decoder_layers < 1) {
    return runtime::err(std::string("config.json: T5 needs at least one encoder and one decoder layer"));
  }
  // Bidirectional buckets halve the count, so max_exact = num_buckets / 4, and the log ratio needs
  // max_distance above it. For example, 32 buckets give max_exact 8.
  if (c.d_model <= 0 || c.d_kv <= 0 || c.d_ff <= 0 || c.relative_attention_num_buckets <= 1 ||
      c.relative_attention_max_distance <= c.relative_attention_num_buckets / 4) {
    return runtime::err(std::string("config.json: invalid T5 sizes"));
  }
  auto ffk = parse_t5_feed_forward(c.feed_forward_proj);
  if (!ffk) return runtime::err("config.json: " + ffk.error());

  std::unique_ptr<T5Model> m(new T5Model(c));
  m->device_ = w.device();
  const int64_t d = c.d_model, inner = c.num_heads * c.d_kv, V = c.vocab_size, H = c.num_heads;
  const int64_t B = c.relative_attention_num_buckets;
  // A tied head is the shared embedding again, which full state dicts also
  // store as lm_head.weight.
  std::vector<std::string> shared_names = {"shared.weight", "encoder.embed_tokens.weight", "decoder.embed_tokens.weight"};
  if (c.tie_word_embeddings) shared_names.push_back("lm_head.weight");
  m->shared_.weight = w.get_any(shared_names, {V, d});
  auto ff = [&](const std::string& p) {
    layers::FeedForward f;
    f.activation = ffk->activation;
    if (ffk->gated) {
      // The gated form reads wi_0 into fc1 and wi_1 into the gate. Every T5 linear here has no
      // bias.
      f.fc1 = layers::Linear::read(w, p + ".wi_0", d, c.d_ff, false);
      f.gate = layers::Linear::read(w, p + ".wi_1", d, c.d_ff, false);
    } else {
      f.fc1 = layers::Linear::read(w, p + ".wi", d, c.d_ff, false);
    }
    f.fc2 = layers::Linear::read(w, p + ".wo", c.d_ff, d, false);
    return f;
  };
  const double eps = c.layer_norm_epsilon;
  for (int64_t i = 0; i < c.num_layers; ++i) {
    const std::string p = "encoder.block." + std::to_string(i) + ".layer.";
    EncoderLayer l;
    l.attn_norm = layers::RmsNorm::read(w, p + "0.layer_norm.weight", d, eps);
    if (long_t5) {
      // Only the first layer reads the relative tables, which the context then shares with every
      // layer.
      l.tglobal = TransientGlobalAttention::read(w, p + "0.TransientGlobalSelfAttention", c, i == 0);
    } else {
      l.attn = layers::MultiHeadAttention::read(w, p + "0.SelfAttention", d, H, 1.0, false, t5_names(), inner);
      // One table serves all encoder layers through the bias that encode computes once.
      if (i == 0) m->encoder_bias_table_ = w.get(p + "0.SelfAttention.relative_attention_bias.weight", {B, H});
    }
    l.ff_norm = layers::RmsNorm::read(w, p + "1.layer_norm.weight", d, eps);
    l.ff = ff(p + "1.DenseReluDense");
    m->encoder_layers_.push_back(std::move(l));
  }
  m->encoder_norm_ = layers::RmsNorm::read(w, "encoder.final_layer_norm.weight", d, eps);
  for (int64_t i = 0; i < c.num_decoder_layers; ++i) {
    const std::string p = "decoder.block." + std::to_string(i) + ".layer.";
    DecoderLayer l;
    l.self_norm = layers::RmsNorm::read(w, p + "0.layer_norm.weight", d, eps);
    l.self_attn = layers::MultiHeadAttention::read(w, p + "0.SelfAttention", d, H, 1.0, false, t5_names(), inner);
    if (i == 0) m->decoder_bias_table_ = w.get(p + "0.SelfAttention.relative_attention_bias.weight", {B, H});
    l.cross_norm = layers::RmsNorm::read(w, p + "1.layer_norm.weight", d, eps);
    l.cross_attn = layers::MultiHeadAttention::read(w, p + "1.EncDecAttention", d, H, 1.0, false, t5_names(), inner);
    l.ff_norm = layers::RmsNorm::read(w, p + "2.layer_norm.weight", d, eps);
    l.ff = ff(p + "2.DenseReluDense");
    m->decoder_layers_.push_back(std::move(l));
  }
  m->decoder_norm_ = layers::RmsNorm::read(w, "decoder.final_layer_norm.weight", d, eps);
  if (c.tie_word_embeddings) {
    m->lm_head_ = m->shared_.weight;
    // A tied head scales the final states by 1/√d. For example, d 512 gives about 0.0442.
    m->output_scale_ = 1.0 / std::sqrt(static_cast<double>(d));
  } else {
    m->lm_head_ = w.get("lm_head.weight", {V, d});
  }
  return m;
}

at::Tensor T5Model::position_bias(const at::Tensor& table, int64_t queries, int64_t first_query, int64_t keys,
                                  bool bidirectional) const {
  auto longs = at::TensorOptions().dtype(at::kLong).device(table.device());
  // first_query shifts the queries past the cached steps. For example, one query at past 5 against
  // 6 keys gives offsets −5 … 0.
  at::Tensor q = at::arange(first_query, first_query + queries, longs).unsqueeze(1);
  at::Tensor k = at::arange(keys, longs).unsqueeze(0);
  at::Tensor buckets = relative_position_bucket(k - q, bidirectional, config_.relative_attention_num_buckets,
                                                config_.relative_attention_max_distance);
  // [queries, keys, heads] → [1, heads, queries, keys]
  return at::embedding(table, buckets).permute({2, 0, 1}).unsqueeze(0);
}

at::Tensor T5Model::encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) {
  c10::InferenceMode guard;
  at::Tensor ids = input_ids.to(device_);
  at::Tensor mask = attention_mask.to(device_);
  at::Tensor h = shared_.forward(ids);
  const int64_t S = ids.size(1);
  if (config_.long_inputs) {
    // The context is built once, by the first layer, and every layer reuses it.
    TransientGlobalContext ctx = encoder_layers_.front().tglobal->context(mask);
    for (const auto& l : encoder_layers_) {
      h = h + l.tglobal->forward(l.attn_norm.forward(h), ctx);
      h = l.ff.forward(l.ff_norm.forward(h), h);
    }
  } else {
    // Position and padding biases are summed once; padding_bias broadcasts over heads and queries.
    at::Tensor bias = position_bias(encoder_bias_table_, S, 0, S, true) + layers::padding_bias(mask);
    // Each residual is added in the pass of the product before it.
    for (const auto& l : encoder_layers_) {
      h = l.attn.self_attention(l.attn_norm.forward(h), bias, h);
      h = l.ff.forward(l.ff_norm.forward(h), h);
    }
  }
  return encoder_norm_.forward(h);
}

at::Tensor T5Model::decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                           const at::Tensor& encoder_mask, DecoderCache* cache) {
  c10::InferenceMode guard;
  layers::DecoderState state{cache, static_cast<int64_t>(decoder_layers_.size())};
  state.init();
  const int64_t past = state.past();
  layers::remember_cross_attention(state, decoder_layers_, encoder_states.to(device_));
  const bool have_memory = state.has_memory();
  at::Tensor ids = decoder_input_ids.to(device_);
  const int64_t T = ids.size(1);
  at::Tensor h = shared_.forward(ids);
  // Unidirectional, so keys after a query all fall in bucket 0, and the causal bias masks them.
  at::Tensor self_bias = position_bias(decoder_bias_table_, T, past, past + T, false);
  at::Tensor causal = layers::causal_bias(T, past);
  if (causal.defined()) self_bias = self_bias + causal.to(self_bias.device());
  at::Tensor cross_bias = layers::padding_bias(encoder_mask.to(device_));
  for (std::size_t i = 0; i < decoder_layers_.size(); ++i) {
    const auto& l = decoder_layers_[i];
    const auto li = static_cast<int64_t>(i);
    // Each residual is added in the pass of the product before it.
    at::Tensor x = l.self_norm.forward(h);
    h = cache ? l.self_attn.self_attention(x, self_bias, state, li, h)
              : l.self_attn.self_attention(x, self_bias, h);
    layers::KeyValue memory = have_memory ? state.memory(li) : l.cross_attn.memory(encoder_states.to(device_));
    h = l.cross_attn.cross_attention(l.cross_norm.forward(h), memory, cross_bias, h);
    h = l.ff.forward(l.ff_norm.forward(h), h);
  }
  // The state advances only after every layer has used it, so the next call's past counts these T
  // tokens.
  state.advance(T);
  h = decoder_norm_.forward(h);
  if (output_scale_ != 1.0) h = h * output_scale_;
  return layers::Linear{lm_head_, {}}.forward(h);
}

runtime::Result<Built, std::string> build_t5(const T5Config& c, WeightReader& w) {
  auto model = T5Model::build(c, w);
  if (!model) return runtime::err(model.error());
  Built b;
  // LongT5 accepts at least kLongT5Tokens source tokens even when n_positions is smaller.
  b.max_source_tokens = c.long_inputs ? std::max(c.n_positions, kLongT5Tokens) : c.n_positions;
  b.summarization_prefix = c.summarization_prefix;
  b.seq2seq = std::move(*model);
  return b;
}

}  // namespace transformers::models
