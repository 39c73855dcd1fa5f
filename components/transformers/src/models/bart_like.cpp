/*
 * Builds and runs an encoder-decoder transformer whose variants (norm placement, optional norms,
 * embedding scale, activation, position scheme) come from the configuration. build reads every
 * weight through the WeightReader and ties one shared token table to both stacks' embeddings and
 * to the output projection; build_bart_like wraps it with the source and target length bounds.
 * encode runs the encoder once over the source. decode runs the decoder over the new tokens and
 * returns vocabulary logits, taking its position offset and causal mask from the cache's past
 * length. Both call embed, which sums the token and position embeddings for one stack.
 */
#include "models/bart_like.hpp"

#include <ATen/ops/arange.h>
#include <ATen/ops/cumsum.h>
#include <ATen/ops/embedding.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace transformers::models {

namespace {

// Rows of the learned position table before position 0 (BART's offset).
constexpr int64_t kLearnedOffset = 2;

}  // namespace

runtime::Result<std::unique_ptr<BartLikeModel>, std::string> BartLikeModel::build(const BartLikeConfig& c,
                                                                                   WeightReader& w) {
  // An unknown activation name fails the build before any weight is read.
  auto act = layers::parse_activation(c.activation_function);
  if (!act) return runtime::err(act.error());
  std::unique_ptr<BartLikeModel> m(new BartLikeModel(c));
  const int64_t d = c.d_model, V = c.vocab_size;
  // With scale_embedding, d_model 1024 gives a factor of 32; otherwise 1.0, which embed tests to
  // skip the multiply.
  m->embed_scale_ = c.scale_embedding ? std::sqrt(static_cast<double>(d)) : 1.0;

  // The shared embedding serves the encoder, the decoder and the output
  // projection: hub files store it once as model.shared.weight, full state
  // dicts under every name.
  at::Tensor shared = w.get_any({"model.shared.weight", "model.encoder.embed_tokens.weight",
                                 "model.decoder.embed_tokens.weight", "lm_head.weight"},
                                {V, d});
  for (auto* s : {&m->encoder_, &m->decoder_}) {
    // The stack is told apart by pointer identity, so both stacks share one loop body and differ
    // only in the tensor-name prefix.
    const std::string prefix = s == &m->encoder_ ? "model.encoder" : "model.decoder";
    s->tokens.weight = shared;
    switch (c.position_scheme) {
      case PositionScheme::StoredSinusoidal: {
        // A file without the fixed table: the same table, computed.
        const int64_t n = c.max_position_embeddings;
        // The lambda is passed to get_table, so the table is only generated when the file lacks
        // the stored one.
        s->positions = w.get_table(prefix + ".embed_positions.weight", {n, d},
                                   [n, d] { return layers::sinusoidal_table_pegasus(n, d); });
        break;
      }
      case PositionScheme::Learned:
        // The learned table has kLearnedOffset extra leading rows: 1024 positions read as 1026
        // rows, and embed starts its lookups at row 2.
        s->positions = w.get(prefix + ".embed_positions.weight", {c.max_position_embeddings + kLearnedOffset, d});
        break;
      // Fairseq stacks read no table; embed computes their sinusoids from the token ids at each
      // call.
      case PositionScheme::Fairseq: break;
    }
    // Norms that are not read keep an undefined weight, which embed, encode and decode test to
    // skip them.
    if (c.normalize_embedding) s->embedding_norm = layers::LayerNorm::read(w, prefix + ".layernorm_embedding", d, c.layer_norm_eps);
    if (c.add_final_layer_norm) s->final_norm = layers::LayerNorm::read(w, prefix + ".layer_norm", d, c.layer_norm_eps);
  }
  // act was checked above, so the dereference inside the lambda always has a value.
  auto ffn = [&](const std::string& p, int64_t inner) {
    layers::FeedForward f;
    f.fc1 = layers::Linear::read(w, p + ".fc1", d, inner);
    f.fc2 = layers::Linear::read(w, p + ".fc2", inner, d);
    f.activation = *act;
    return f;
  };
  for (int64_t i = 0; i < c.encoder_layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    const int64_t h = c.encoder_attention_heads;
    EncoderLayer l;
    // Head size uses integer division: d 1024 with 16 heads gives 64, so the scores are scaled by
    // 0.125.
    l.self_attn = layers::MultiHeadAttention::read(w, p + ".self_attn", d, h, 1.0 / std::sqrt(double(d / h)));
    l.self_attn_norm = layers::LayerNorm::read(w, p + ".self_attn_layer_norm", d, c.layer_norm_eps);
    l.ffn = ffn(p, c.encoder_ffn_dim);
    l.final_norm = layers::LayerNorm::read(w, p + ".final_layer_norm", d, c.layer_norm_eps);
    m->encoder_layers_.push_back(std::move(l));
  }
  for (int64_t i = 0; i < c.decoder_layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    const int64_t h = c.decoder_attention_heads;
    const double scaling = 1.0 / std::sqrt(double(d / h));
    DecoderLayer l;
    l.self_attn = layers::MultiHeadAttention::read(w, p + ".self_attn", d, h, scaling);
    l.self_attn_norm = layers::LayerNorm::read(w, p + ".self_attn_layer_norm", d, c.layer_norm_eps);
    // Cross-attention weights are stored under encoder_attn and use the same scaling as
    // self-attention.
    l.cross_attn = layers::MultiHeadAttention::read(w, p + ".encoder_attn", d, h, scaling);
    l.cross_attn_norm = layers::LayerNorm::read(w, p + ".encoder_attn_layer_norm", d, c.layer_norm_eps);
    l.ffn = ffn(p, c.decoder_ffn_dim);
    l.final_norm = layers::LayerNorm::read(w, p + ".final_layer_norm", d, c.layer_norm_eps);
    m->decoder_layers_.push_back(std::move(l));
  }
  // The output projection is the same tensor as the shared embedding, so the logits are hidden
  // states times the embedding rows.
  m->lm_head_ = shared;
  if (c.logits_bias) m->logits_bias_ = w.get_buffer("final_logits_bias", {1, V});
  return m;
}

at::Tensor BartLikeModel::embed(const Stack& s, const at::Tensor& ids, int64_t past) const {
  at::Tensor h = s.tokens.forward(ids);
  if (embed_scale_ != 1.0) h = h * embed_scale_;
  const int64_t t = ids.size(1);
  auto longs = at::TensorOptions().dtype(at::kLong).device(ids.device());
  if (config_.position_scheme == PositionScheme::Fairseq) {
    // Positions count the non-padding tokens from the padding id + 1; a
    // padding token takes the (zero) padding position.
    const int64_t pad = config_.pad_token_id;
    at::Tensor keep = ids.ne(pad).to(at::kLong);
    // Worked example with pad 1, ids [7, 8, 1] and past 0: keep [1,1,0], cumsum [1,2,2], times
    // keep [1,2,0], plus pad [2,3,1]. A later single-token step with past 3 gets 1+3+1 = 5.
    at::Tensor positions = (at::cumsum(keep, 1) + past) * keep + pad;
    h = h + layers::sinusoidal_fairseq(positions, config_.d_model, pad);
  } else {
    const int64_t offset = config_.position_scheme == PositionScheme::Learned ? kLearnedOffset : 0;
    const at::Tensor& table = s.positions;
    // The in-place path requires h and the table to be contiguous CPU float tensors of matching
    // width; any other case falls through to the embedding lookup.
    if (h.is_cpu() && h.scalar_type() == at::kFloat && h.is_contiguous() && table.is_cpu() &&
        table.scalar_type() == at::kFloat && table.is_contiguous() && table.dim() == 2 &&
        table.size(1) == h.size(-1)) {
      // Each row's positions added in place: the step's own tensor, and a
      // few operations fewer at every step.
      if (past + offset + t > table.size(0)) {
        // With 1026 rows, offset 2, past 1020 and t 5, the end 1027 exceeds the table, and the
        // message names position 1026.
        throw std::out_of_range("position " + std::to_string(past + offset + t - 1) + " is past the " +
                                std::to_string(table.size(0)) + " learned positions");
      }
      // rows is the batch size. Every batch row gets the same t consecutive table rows, starting
      // at row past + offset.
      const int64_t d = table.size(1), rows = h.numel() / (t * d);
      float* hp = h.data_ptr<float>();
      const float* pp = table.data_ptr<float>() + (past + offset) * d;
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < t * d; ++i) hp[r * t * d + i] += pp[i];
      }
    } else {
      // The positions are shared across the batch, so one [t, d] lookup is broadcast over every
      // row through the leading unsqueeze.
      at::Tensor positions = at::arange(past + offset, past + offset + t, longs);
      h = h + at::embedding(table, positions).unsqueeze(0);
    }
  }
  // The embedding norm is applied after the positions are added, not to the token embedding alone.
  if (s.embedding_norm.weight.defined()) h = s.embedding_norm.forward(h);
  return h;
}

at::Tensor BartLikeModel::encode(const at::Tensor& input_ids, const at::Tensor& attention_mask) {
  // InferenceMode disables autograd tracking for every tensor made during the pass.
  c10::InferenceMode guard;
  const bool pre = config_.normalize_before;
  at::Tensor h = embed(encoder_, input_ids, 0);
  at::Tensor bias = layers::padding_bias(attention_mask);
  // Each residual is added in the pass of the product before it.
  for (const auto& l : encoder_layers_) {
    // Pre-norm normalizes only the sublayer input and adds the raw h back. Post-norm normalizes
    // the sum after the residual.
    if (pre) {
      h = l.self_attn.self_attention(l.self_attn_norm.forward(h), bias, h);
      h = l.ffn.forward(l.final_norm.forward(h), h);
    } else {
      h = l.self_attn_norm.forward(l.self_attn.self_attention(h, bias, h));
      h = l.final_norm.forward(l.ffn.forward(h, h));
    }
  }
  // Only layouts that read a final norm have a defined weight here.
  if (encoder_.final_norm.weight.defined()) h = encoder_.final_norm.forward(h);
  return h;
}

at::Tensor BartLikeModel::decode(const at::Tensor& decoder_input_ids, const at::Tensor& encoder_states,
                                 const at::Tensor& encoder_mask, DecoderCache* cache) {
  c10::InferenceMode guard;
  const bool pre = config_.normalize_before;
  // init runs before past() so the past length reflects the cache as it stands before this call's
  // tokens.
  layers::DecoderState state{cache, static_cast<int64_t>(decoder_layers_.size())};
  state.init();
  const int64_t past = state.past();
  layers::remember_cross_attention(state, decoder_layers_, encoder_states);
  // has_memory is read after remember_cross_attention. When it is false, every layer projects
  // encoder_states itself in this call.
  const bool have_memory = state.has_memory();
  at::Tensor h = embed(decoder_, decoder_input_ids, past);
  // The causal mask covers t new queries against past + t keys.
  at::Tensor self_bias = layers::causal_bias(decoder_input_ids.size(1), past);
  at::Tensor cross_bias = layers::padding_bias(encoder_mask);
  for (std::size_t i = 0; i < decoder_layers_.size(); ++i) {
    const auto& l = decoder_layers_[i];
    const auto li = static_cast<int64_t>(i);
    // Each residual is added in the pass of the product before it.
    at::Tensor x = pre ? l.self_attn_norm.forward(h) : h;
    // With a cache, the layer's earlier keys and values from state are attended to as well;
    // without one, only the current tokens are.
    h = cache ? l.self_attn.self_attention(x, self_bias, state, li, h)
              : l.self_attn.self_attention(x, self_bias, h);
    // forward_ normalizes h in place for the post-norm layout.
    if (!pre) l.self_attn_norm.forward_(h);

    layers::KeyValue memory = have_memory ? state.memory(li) : l.cross_attn.memory(encoder_states);
    x = pre ? l.cross_attn_norm.forward(h) : h;
    h = l.cross_attn.cross_attention(x, memory, cross_bias, h);
    if (!pre) l.cross_attn_norm.forward_(h);

    x = pre ? l.final_norm.forward(h) : h;
    h = l.ffn.forward(x, h);
    if (!pre) l.final_norm.forward_(h);
  }
  // advance runs once, after every layer has used the same past, by the number of tokens fed.
  state.advance(decoder_input_ids.size(1));
  if (decoder_.final_norm.weight.defined()) h = decoder_.final_norm.forward(h);
  // The [1, V] logits bias is flattened to the [V] bias a Linear takes.
  layers::Linear head{lm_head_, logits_bias_.defined() ? logits_bias_.view({-1}) : at::Tensor()};
  return head.forward(h);
}

runtime::Result<Built, std::string> build_bart_like(const BartLikeConfig& c, WeightReader& w) {
  auto model = BartLikeModel::build(c, w);
  if (!model) return runtime::err(model.error());
  Built b;
  // Learned positions end at the table; the sinusoidal layouts are given the
  // same bound (their real configurations have 1024 positions).
  b.max_source_tokens = c.max_position_embeddings;
  // A stored table bounds the decoder too (its last token is never fed back).
  if (c.position_scheme != PositionScheme::Fairseq) b.max_target_tokens = c.max_position_embeddings + 1;
  b.seq2seq = std::move(*model);
  return b;
}

}  // namespace transformers::models
