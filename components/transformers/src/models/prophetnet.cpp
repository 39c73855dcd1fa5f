/*
 * Builds ProphetNet from named weights and runs it. build checks the config, then reads one word
 * table shared by encoder, decoder and output, the position and n-gram tables, and each layer's
 * projections and norms. encode adds learned positions to the token embeddings and runs post-norm
 * self-attention and feed-forward layers. run_decoder carries a main stream and one predicting
 * stream through every decoder layer: both read the main stream's keys and values, which are
 * cached when a cache is given, and both get relative-bucket biases computed from each query's
 * hidden state. decode projects the predicting stream through the word table, and
 * decode_main_stream projects the main stream.
 */
#include "models/prophetnet.hpp"

#include <ATen/ops/arange.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/clamp.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/embedding.h>
#include <ATen/ops/gather.h>
#include <ATen/ops/matmul.h>
#include <ATen/ops/softmax.h>
#include <ATen/ops/where.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>

#include "models/t5.hpp"

namespace transformers::models {

namespace {

// Projection names that every attention in both stacks is read with.
const std::vector<std::string> kNames = {"query_proj", "key_proj", "value_proj", "out_proj"};
// Epsilon of every LayerNorm in the model.
constexpr double kNormEps = 1e-5;

}  // namespace

runtime::Result<std::unique_ptr<ProphetNetModel>, std::string> ProphetNetModel::build(const ProphetNetConfig& c,
                                                                                       WeightReader& w) {
  const int64_t d = c.hidden_size, V = c.vocab_size, P = c.max_position_embeddings;
  // The unidirectional buckets use max_exact = num_buckets / 2 and divide by
  // log(relative_max_distance / max_exact), so that ratio must exceed 1. For example, 32 buckets
  // give max_exact 16, and a distance of 128 gives log 8. num_buckets > 1 keeps max_exact at least
  // 1. The divisibility checks make d / heads an exact head size.
  if (d <= 0 || P <= 1 || c.ngram < 1 || c.num_buckets <= 1 || c.num_decoder_attention_heads <= 0 ||
      d % c.num_encoder_attention_heads || d % c.num_decoder_attention_heads ||
      c.relative_max_distance <= c.num_buckets / 2) {
    return runtime::err(std::string("config.json: invalid ProphetNet sizes"));
  }
  auto act = layers::parse_activation(c.activation_function);
  if (!act) return runtime::err("config.json: " + act.error());
  std::unique_ptr<ProphetNetModel> m(new ProphetNetModel(c));
  m->device_ = w.device();
  // The word table is [V, d] and may be stored under any of these names. decode and
  // decode_main_stream reuse it as the output matrix.
  m->words_.weight = w.get_any({"prophetnet.word_embeddings.weight", "prophetnet.encoder.word_embeddings.weight",
                                "prophetnet.decoder.word_embeddings.weight", "lm_head.weight"},
                               {V, d});
  // Feed-forward block with the config's activation: fc1 maps d → inner from ".intermediate" and
  // fc2 maps inner → d from ".output".
  auto ffn = [&](const std::string& p, int64_t inner) {
    layers::FeedForward f;
    f.activation = *act;
    f.fc1 = layers::Linear::read(w, p + ".intermediate", d, inner);
    f.fc2 = layers::Linear::read(w, p + ".output", inner, d);
    return f;
  };
  const std::string e = "prophetnet.encoder.";
  m->encoder_positions_ = w.get(e + "position_embeddings.weight", {P, d});
  m->encoder_embedding_norm_ = layers::LayerNorm::read(w, e + "embeddings_layer_norm", d, kNormEps);
  const int64_t he = c.num_encoder_attention_heads, hd = c.num_decoder_attention_heads;
  for (int64_t i = 0; i < c.num_encoder_layers; ++i) {
    const std::string p = e + "layers." + std::to_string(i);
    EncoderLayer l;
    // Queries are scaled by 1/√(head size). For example, d 1024 with 16 heads gives a head size of
    // 64 and a scale of 0.125.
    l.self_attn = layers::MultiHeadAttention::read(w, p + ".self_attn", d, he, 1.0 / std::sqrt(double(d / he)), true,
                                                   kNames);
    l.self_attn_norm = layers::LayerNorm::read(w, p + ".self_attn_layer_norm", d, kNormEps);
    l.ffn = ffn(p + ".feed_forward", c.encoder_ffn_dim);
    l.ffn_norm = layers::LayerNorm::read(w, p + ".feed_forward_layer_norm", d, kNormEps);
    m->encoder_layers_.push_back(std::move(l));
  }
  const std::string dd = "prophetnet.decoder.";
  m->decoder_positions_ = w.get(dd + "position_embeddings.weight", {P, d});
  m->ngram_embeddings_ = w.get(dd + "ngram_embeddings.weight", {c.ngram, d});
  m->decoder_embedding_norm_ = layers::LayerNorm::read(w, dd + "embeddings_layer_norm", d, kNormEps);
  const double scaling = 1.0 / std::sqrt(double(d / hd));
  for (int64_t i = 0; i < c.num_decoder_layers; ++i) {
    const std::string p = dd + "layers." + std::to_string(i);
    DecoderLayer l;
    l.self_attn.proj = layers::MultiHeadAttention::read(w, p + ".self_attn", d, hd, scaling, true, kNames);
    // Each token gets num_buckets × heads values; relative_bias views them as [B, H].
    l.self_attn.relative = layers::Linear::read(w, p + ".self_attn.relative_pos_embeddings", d, c.num_buckets * hd);
    l.self_attn_norm = layers::LayerNorm::read(w, p + ".self_attn_layer_norm", d, kNormEps);
    l.cross_attn = layers::MultiHeadAttention::read(w, p + ".cross_attn", d, hd, scaling, true, kNames);
    l.cross_attn_norm = layers::LayerNorm::read(w, p + ".cross_attn_layer_norm", d, kNormEps);
    l.ffn = ffn(p + ".feed_forward", c.decoder_ffn_dim);
    l.ffn_norm = layers::LayerNorm::read(w, p + ".feed_forward_layer_norm", d, kNormEps);
    m->decoder_layers_.push_back(std::move(l));
  }
  return m;
}

// Ids below 0 take row 0 and ids past the end take the last row, so no lookup leaves the table.
at::Tensor ProphetNetModel::positions(const at::Tensor& table, const at::Tensor& ids) const {
  // Past the table's end every position takes its last row.
  return at::embedding(table, at::clamp(ids, 0, table.size(0) - 1));
}

at::Tensor ProphetNetModel::encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) {
  c10::InferenceMode guard;
  at::Tensor ids = input_ids.to(device_);
  at::Tensor mask = attention_mask.to(device_).to(at::kLong);
  // Padding tokens get pad_token_id and real tokens count up from pad_token_id + 1. For example,
  // mask [1,1,1,0] gives cumsum [1,2,3,3], times the mask [1,2,3,0], plus the padding id.
  at::Tensor pos = at::cumsum(mask, 1) * mask + config_.pad_token_id;
  at::Tensor h = encoder_embedding_norm_.forward(words_.forward(ids) + positions(encoder_positions_, pos));
  at::Tensor bias = layers::padding_bias(mask);
  for (const auto& l : encoder_layers_) {
    // Post-norm: the residual is added before each LayerNorm, not after it.
    h = l.self_attn_norm.forward(l.self_attn.self_attention(h, bias) + h);
    h = l.ffn_norm.forward(l.ffn.forward(h) + h);
  }
  return h;
}

at::Tensor ProphetNetModel::relative_bias(const NgramAttention& a, const at::Tensor& hidden,
                                          const at::Tensor& buckets) const {
  const int64_t rows = hidden.size(0), T = hidden.size(1), H = a.proj.heads, B = config_.num_buckets;
  // [rows, T, B·H] → [rows, H, T, B]: the bucket values of each query.
  at::Tensor values = a.relative.forward(hidden).view({rows, T, B, H}).permute({0, 3, 1, 2});
  // gather on the bucket axis gives out[r,h,t,j] = values[r,h,t,buckets[t,j]], so query t reads
  // its own bucket values. buckets may have a single column, as the own-position buckets do.
  at::Tensor index = buckets.unsqueeze(0).unsqueeze(0).expand({rows, H, T, buckets.size(1)});
  return at::gather(values, 3, index);
}

ProphetNetModel::Streams ProphetNetModel::run_decoder(const at::Tensor& decoder_input_ids,
                                                      const at::Tensor& encoder_states, const at::Tensor& encoder_mask,
                                                      DecoderCache* cache) {
  layers::DecoderState state{cache, static_cast<int64_t>(decoder_layers_.size())};
  state.init();
  const int64_t past = state.past();
  // When the state already holds cross-attention memory, each layer takes its keys and values from
  // it; otherwise it projects the encoder states again.
  layers::remember_cross_attention(state, decoder_layers_, encoder_states.to(device_));
  const bool have_memory = state.has_memory();
  at::Tensor ids = decoder_input_ids.to(device_);
  // keys counts the main-stream keys after the cached ones are prepended.
  const int64_t rows = ids.size(0), T = ids.size(1), keys = past + T;
  auto longs = at::TensorOptions().dtype(at::kLong).device(device_);

  // Positions count from the padding id + 1; the predicting stream at step t
  // takes the position of step t + 1.
  at::Tensor pos = at::arange(past + 1, past + T + 1, longs) + config_.pad_token_id;
  Streams s;
  // Positions are the same for every row, so they are computed once as [1, T, d] and broadcast.
  // For example, past 0, T 3 and padding id 0 give main positions [1,2,3].
  s.main = decoder_embedding_norm_.forward(words_.forward(ids) + positions(decoder_positions_, pos).unsqueeze(0));
  // The first stream's embedding is the last row of the n-gram table.
  at::Tensor first_stream = ngram_embeddings_[config_.ngram - 1];
  // Before the first layer the predicting stream depends on no token, only on the n-gram row and
  // positions pos + 1 (for example [2,3,4]). It is therefore built once and expanded to every row.
  s.predict = decoder_embedding_norm_.forward((first_stream + positions(decoder_positions_, pos + 1)).unsqueeze(0))
                  .expand({rows, T, config_.hidden_size});

  // Relative buckets: the main stream at step i sees steps j ≤ i at distance
  // i − j; the predicting stream sees them at i − j + 1, and itself at 0.
  at::Tensor q = at::arange(past, past + T, longs).unsqueeze(1);
  at::Tensor k = at::arange(keys, longs).unsqueeze(0);
  const int64_t B = config_.num_buckets, D = config_.relative_max_distance;
  // For a visible key j ≤ i, k − q = j − i ≤ 0, and the unidirectional bucket takes the distance i
  // − j. Future keys fall in bucket 0, but the causal bias hides them.
  at::Tensor main_buckets = relative_position_bucket(k - q, false, B, D);
  // The one-step shift puts the main stream at step i at distance 1 from the predicting stream.
  // For example, i = j = 2 gives −1, which is distance 1.
  at::Tensor predict_buckets = relative_position_bucket(k - q - 1, false, B, D);
  // Distance 0 gives bucket 0 for every query, as a [T, 1] column.
  at::Tensor own_bucket = relative_position_bucket(at::zeros_like(q), false, B, D);  // [T, 1]
  // Both streams at step i see the main stream up to step i.
  at::Tensor causal = layers::causal_bias(T, past);
  at::Tensor cross_bias = layers::padding_bias(encoder_mask.to(device_));

  for (std::size_t i = 0; i < decoder_layers_.size(); ++i) {
    const auto& l = decoder_layers_[i];
    const auto li = static_cast<int64_t>(i);
    const layers::MultiHeadAttention& a = l.self_attn.proj;
    at::Tensor qm = a.split_heads(a.query.forward(s.main)) * a.scaling;
    at::Tensor km = a.split_heads(a.key.forward(s.main));
    at::Tensor vm = a.split_heads(a.value.forward(s.main));
    // Only main-stream keys and values are cached, with the new steps appended after the cached
    // ones along the time axis. The predicting stream is recomputed on each call and reads only
    // its own current position.
    if (cache) {
      layers::KeyValue kv = state.self(li);
      if (!kv.empty()) {
        km = at::cat({kv.key, km}, 2);
        vm = at::cat({kv.value, vm}, 2);
      }
      state.set_self(li, {km, vm});
    }
    at::Tensor main_scores = at::matmul(qm, km.transpose(-1, -2)) + relative_bias(l.self_attn, s.main, main_buckets);
    if (causal.defined()) main_scores = main_scores + causal.to(device_);
    at::Tensor main_out = at::matmul(at::softmax(main_scores, -1), vm);

    at::Tensor qp = a.split_heads(a.query.forward(s.predict)) * a.scaling;
    at::Tensor kp = a.split_heads(a.key.forward(s.predict));
    at::Tensor vp = a.split_heads(a.value.forward(s.predict));
    // Predicting queries score every main-stream key, cached ones included, using the buckets
    // shifted by one step.
    at::Tensor to_main = at::matmul(qp, km.transpose(-1, -2)) + relative_bias(l.self_attn, s.predict, predict_buckets);
    if (causal.defined()) to_main = to_main + causal.to(device_);
    // The elementwise product summed over the head size is each position's score with its own key
    // alone, [rows, H, T, 1]. This is the diagonal of qp·kpᵀ without building T × T scores.
    at::Tensor to_self = (qp * kp).sum(-1, true) + relative_bias(l.self_attn, s.predict, own_bucket);
    // A single softmax over keys + 1 columns makes the main-stream and own-key weights share one
    // normaliser.
    at::Tensor probs = at::softmax(at::cat({to_main, to_self}, -1), -1);
    // The first keys columns weight the main values, and the last column weights the position's
    // own value.
    at::Tensor predict_out = at::matmul(probs.narrow(-1, 0, keys), vm) + probs.narrow(-1, keys, 1) * vp;

    // Both streams go through the same output projection and LayerNorm.
    s.main = l.self_attn_norm.forward(a.output.forward(a.merge_heads(main_out)) + s.main);
    s.predict = l.self_attn_norm.forward(a.output.forward(a.merge_heads(predict_out)) + s.predict);

    layers::KeyValue memory = have_memory ? state.memory(li) : l.cross_attn.memory(encoder_states.to(device_));
    // Both streams in one pass over the encoder's keys and values.
    at::Tensor both = at::cat({s.main, s.predict}, 1);
    both = l.cross_attn_norm.forward(l.cross_attn.cross_attention(both, memory, cross_bias) + both);
    both = l.ffn_norm.forward(l.ffn.forward(both) + both);
    s.main = both.narrow(1, 0, T);
    s.predict = both.narrow(1, T, T);
  }
  return s;
}

at::Tensor ProphetNetModel::decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                                   const at::Tensor& encoder_mask, DecoderCache* cache) {
  c10::InferenceMode guard;
  Streams s = run_decoder(decoder_input_ids, encoder_states, encoder_mask, cache);
  // The word table serves as the output matrix with no bias, giving logits [rows, T, V].
  return layers::Linear{words_.weight, {}}.forward(s.predict);
}

at::Tensor ProphetNetModel::decode_main_stream(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                                               const at::Tensor& encoder_mask) {
  c10::InferenceMode guard;
  // With no cache, decoder_input_ids must be the whole sequence so far.
  Streams s = run_decoder(decoder_input_ids, encoder_states, encoder_mask, nullptr);
  return layers::Linear{words_.weight, {}}.forward(s.main);
}

runtime::Result<Built, std::string> build_prophetnet(const ProphetNetConfig& c, WeightReader& w) {
  auto model = ProphetNetModel::build(c, w);
  if (!model) return runtime::err(model.error());
  Built b;
  // Longer inputs would run past the position table, where every later position takes its last
  // row.
  b.max_source_tokens = c.max_position_embeddings;
  b.seq2seq = std::move(*model);
  return b;
}

}  // namespace transformers::models
