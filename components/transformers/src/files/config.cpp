/*
 * Parses a model's config.json into the configuration struct of its family, checking the type of
 * every field it reads and the range of every size and token id. Each parse function turns the
 * text into a JSON object, fills a struct whose preset values stand for absent keys through a
 * Reader, then runs the family's range checks, and finally finish adds the checks all families
 * share. The Reader keeps only its first problem, so later reads and checks run on harmlessly and
 * the message names the first bad field. BART, Pegasus and NLLB share one reader and differ only
 * in the struct they start from; LongT5 is T5 with further checks.
 */
#include "transformers/config.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/file_util.hpp"

namespace transformers {
namespace {

using nlohmann::json;

// Bounds far beyond every real model's, which keep a damaged or hostile file
// from asking for absurd loops, tables or decoding lengths: layers, widths,
// vocabulary, tokens (positions and lengths), beams, labels.
constexpr int64_t kMaxLayers = 1024;
// 131072; the bound for d_model, hidden sizes, feed-forward widths and head counts.
constexpr int64_t kMaxWidth = int64_t{1} << 17;
// 4194304; bounds vocab_size and type_vocab_size.
constexpr int64_t kMaxVocabulary = int64_t{1} << 22;
// 131072; bounds decoding lengths, position tables, n-gram sizes, local radius and global block
// size.
constexpr int64_t kMaxTokens = int64_t{1} << 17;
constexpr int64_t kMaxBeams = 256;
constexpr int64_t kMaxLabels = int64_t{1} << 16;
// The bound for the relative-attention bucket counts of T5 and ProphetNet.
constexpr int64_t kMaxBuckets = 4096;

// Reads fields with their types checked; the first problem is kept.
class Reader {
 public:
  // Holds a reference, so the JSON must outlive the Reader.
  explicit Reader(const json& j) : j_(j) {}
  // Empty while no problem has been found; otherwise the first problem's message.
  std::string error;

  // A missing key fails; a present key goes through opt, so a key whose value is null passes and
  // leaves `out` at its preset value.
  void req(const char* key, int64_t& out) {
    if (!j_.contains(key)) return fail(std::string("missing ") + key);
    opt(key, out);
  }
  // Absent or null keys keep the preset value; a wrong type fails and leaves `out` unchanged. Only
  // JSON integers pass, so 2.0 is rejected.
  void opt(const char* key, int64_t& out) {
    if (!j_.contains(key) || j_[key].is_null()) return;
    if (!j_[key].is_number_integer()) return fail(std::string(key) + " is not an integer");
    out = j_[key].get<int64_t>();
  }
  void opt(const char* key, std::optional<int64_t>& out) {
    if (!j_.contains(key) || j_[key].is_null()) return;
    if (!j_[key].is_number_integer()) return fail(std::string(key) + " is not an integer");
    out = j_[key].get<int64_t>();
  }
  // Any JSON number passes, so an integer such as 1 is read as 1.0.
  void opt(const char* key, double& out) {
    if (!j_.contains(key) || j_[key].is_null()) return;
    if (!j_[key].is_number()) return fail(std::string(key) + " is not a number");
    out = j_[key].get<double>();
  }
  void opt(const char* key, bool& out) {
    if (!j_.contains(key) || j_[key].is_null()) return;
    if (!j_[key].is_boolean()) return fail(std::string(key) + " is not a boolean");
    out = j_[key].get<bool>();
  }
  void opt(const char* key, std::string& out) {
    if (!j_.contains(key) || j_[key].is_null()) return;
    if (!j_[key].is_string()) return fail(std::string(key) + " is not a string");
    out = j_[key].get<std::string>();
  }
  void positive(const char* key, int64_t v) {
    if (error.empty() && v <= 0) fail(std::string(key) + " must be positive, not " + std::to_string(v));
  }
  // A count or size: at least `least` (1: positive), at most `most`.
  void within(const char* key, int64_t v, int64_t least, int64_t most) {
    if (!error.empty()) return;
    if (v < least) {
      if (least == 1) return positive(key, v);
      return fail(std::string(key) + " must be at least " + std::to_string(least) + ", not " + std::to_string(v));
    }
    if (v > most) fail(std::string(key) + " " + std::to_string(v) + " is beyond the limit of " + std::to_string(most));
  }
  // The negated test also rejects NaN and both infinities, not only zero and negatives.
  void positive(const char* key, double v) {
    if (error.empty() && !(std::isfinite(v) && v > 0)) fail(std::string(key) + " must be a positive number");
  }
  void finite(const char* key, double v) {
    if (error.empty() && !std::isfinite(v)) fail(std::string(key) + " must be a finite number");
  }
  // A token id of the vocabulary.
  void token(const char* key, int64_t id, int64_t vocab_size) {
    // Valid ids run from 0 to vocab_size - 1; with a vocabulary of 32128, the id 32128 fails.
    if (error.empty() && (id < 0 || id >= vocab_size)) {
      fail(std::string(key) + " " + std::to_string(id) + " is no token of the vocabulary of " +
           std::to_string(vocab_size));
    }
  }
  // An id that the file leaves out passes.
  void token(const char* key, const std::optional<int64_t>& id, int64_t vocab_size) {
    if (id) token(key, *id, vocab_size);
  }

 private:
  // Only the first message is kept, so every check can call this without testing first.
  void fail(std::string e) {
    if (error.empty()) error = std::move(e);
  }
  const json& j_;
};

// Parsing without exceptions marks bad syntax as discarded instead of throwing; valid JSON that is
// an array or a scalar is rejected as well.
runtime::Result<json, std::string> parse(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return runtime::err(std::string("config.json is not a JSON object"));
  return j;
}

// The generation settings copy the top-level token ids after they are read, so they follow the
// file. A missing decoder_start_token_id falls back to pad_token_id: with pad 1 and no start id,
// generation starts from 1.
void read_common(Reader& r, const json& j, CommonConfig& c) {
  r.opt("model_type", c.model_type);
  r.req("vocab_size", c.vocab_size);
  r.opt("pad_token_id", c.pad_token_id);
  r.opt("eos_token_id", c.eos_token_id);
  r.opt("bos_token_id", c.bos_token_id);
  r.opt("decoder_start_token_id", c.decoder_start_token_id);
  r.opt("forced_bos_token_id", c.forced_bos_token_id);
  r.opt("forced_eos_token_id", c.forced_eos_token_id);
  r.opt("is_encoder_decoder", c.is_encoder_decoder);
  GenerationConfig& g = c.generation;
  r.opt("min_length", g.min_length);
  r.opt("max_length", g.max_length);
  r.opt("num_beams", g.num_beams);
  r.opt("early_stopping", g.early_stopping);
  r.opt("length_penalty", g.length_penalty);
  r.opt("no_repeat_ngram_size", g.no_repeat_ngram_size);
  g.eos_token_id = c.eos_token_id;
  g.pad_token_id = c.pad_token_id;
  g.decoder_start_token_id = c.decoder_start_token_id.value_or(c.pad_token_id);
  g.forced_bos_token_id = c.forced_bos_token_id;
  g.forced_eos_token_id = c.forced_eos_token_id;
  // JSON object keys are strings; std::stoll turns "2" into id 2. A key with no leading number
  // throws and is skipped, as is any label that is not a string.
  if (j.contains("id2label") && j["id2label"].is_object()) {
    for (auto& [k, v] : j["id2label"].items()) {
      try {
        if (v.is_string()) c.id2label[std::stoll(k)] = v.get<std::string>();
      } catch (const std::exception&) {
      }
    }
  }
}

// What every family shares: the vocabulary, its token ids, the generation
// defaults and the labels within their bounds.
void check_common(Reader& r, const CommonConfig& c) {
  // The vocabulary is checked first because the token checks compare against it; once it fails,
  // they are skipped.
  r.within("vocab_size", c.vocab_size, 1, kMaxVocabulary);
  r.token("pad_token_id", c.pad_token_id, c.vocab_size);
  r.token("eos_token_id", c.eos_token_id, c.vocab_size);
  r.token("bos_token_id", c.bos_token_id, c.vocab_size);
  r.token("decoder_start_token_id", c.decoder_start_token_id, c.vocab_size);
  r.token("forced_bos_token_id", c.forced_bos_token_id, c.vocab_size);
  r.token("forced_eos_token_id", c.forced_eos_token_id, c.vocab_size);
  const GenerationConfig& g = c.generation;
  r.within("max_length", g.max_length, 1, kMaxTokens);
  r.within("min_length", g.min_length, 0, kMaxTokens);
  r.within("num_beams", g.num_beams, 1, kMaxBeams);
  r.within("no_repeat_ngram_size", g.no_repeat_ngram_size, 0, kMaxTokens);
  r.finite("length_penalty", g.length_penalty);
  // Label ids must lie in 0 to 65535.
  for (const auto& [id, label] : c.id2label) r.within("id2label", id, 0, kMaxLabels - 1);
}

// Runs after the family's own checks, so a read or family problem is reported before a shared one,
// and every message gets the "config.json: " prefix.
template <class T>
runtime::Result<T, std::string> finish(Reader& r, T c) {
  check_common(r, c);
  if (!r.error.empty()) return runtime::err("config.json: " + r.error);
  return c;
}

}  // namespace

namespace {

// One reader for the BART-like families; `c` holds what the family's files
// leave out.
runtime::Result<BartLikeConfig, std::string> parse_bart_like(std::string_view text, BartLikeConfig c) {
  // A JSON error comes back as is, without the "config.json: " prefix that finish adds.
  auto j = parse(text);
  if (!j) return runtime::err(j.error());
  Reader r(*j);
  read_common(r, *j, c);
  // Required keys fail when absent; the optional ones below keep whatever `c` was given, so a
  // family's preset layout holds unless its file states otherwise.
  r.req("d_model", c.d_model);
  r.req("encoder_layers", c.encoder_layers);
  r.req("decoder_layers", c.decoder_layers);
  r.req("encoder_attention_heads", c.encoder_attention_heads);
  r.req("decoder_attention_heads", c.decoder_attention_heads);
  r.req("encoder_ffn_dim", c.encoder_ffn_dim);
  r.req("decoder_ffn_dim", c.decoder_ffn_dim);
  r.req("max_position_embeddings", c.max_position_embeddings);
  r.opt("activation_function", c.activation_function);
  r.opt("scale_embedding", c.scale_embedding);
  r.opt("normalize_before", c.normalize_before);
  r.opt("add_final_layer_norm", c.add_final_layer_norm);
  r.opt("normalize_embedding", c.normalize_embedding);
  r.opt("static_position_embeddings", c.static_position_embeddings);
  r.opt("layer_norm_eps", c.layer_norm_eps);
  // Ranges are checked after all reads, so a type problem outranks a range problem.
  r.within("d_model", c.d_model, 1, kMaxWidth);
  r.within("encoder_layers", c.encoder_layers, 1, kMaxLayers);
  r.within("decoder_layers", c.decoder_layers, 1, kMaxLayers);
  r.within("encoder_attention_heads", c.encoder_attention_heads, 1, kMaxWidth);
  r.within("decoder_attention_heads", c.decoder_attention_heads, 1, kMaxWidth);
  r.within("encoder_ffn_dim", c.encoder_ffn_dim, 1, kMaxWidth);
  r.within("decoder_ffn_dim", c.decoder_ffn_dim, 1, kMaxWidth);
  r.within("max_position_embeddings", c.max_position_embeddings, 1, kMaxTokens);
  r.positive("layer_norm_eps", c.layer_norm_eps);
  // Guarded by the empty error: a head count that failed its range check may be zero, and the
  // modulo would then divide by zero. With d_model 1024 and 16 heads each head gets 64; 1000 with
  // 16 fails.
  if (r.error.empty() && (c.d_model % c.encoder_attention_heads || c.d_model % c.decoder_attention_heads)) {
    r.error = "d_model is not a multiple of the attention heads";
  }
  return finish(r, std::move(c));
}

// The layouts that Pegasus and NLLB files take for granted.
BartLikeConfig pre_norm_sinusoidal(PositionScheme scheme, bool logits_bias) {
  // Only the starting values: normalize_before and the other flags read by parse_bart_like can
  // still be overridden by the file.
  BartLikeConfig c;
  c.position_scheme = scheme;
  c.logits_bias = logits_bias;
  c.normalize_before = true;
  c.add_final_layer_norm = true;
  c.normalize_embedding = false;
  c.static_position_embeddings = true;
  c.scale_embedding = true;
  return c;
}

}  // namespace

// Starts from the struct's own defaults.
runtime::Result<BartLikeConfig, std::string> parse_bart_config(std::string_view text) {
  return parse_bart_like(text, BartLikeConfig{});
}
// Pegasus: pre-norm layers, stored sinusoidal positions and a bias on the logits.
runtime::Result<BartLikeConfig, std::string> parse_pegasus_config(std::string_view text) {
  return parse_bart_like(text, pre_norm_sinusoidal(PositionScheme::StoredSinusoidal, true));
}
// NLLB: the same pre-norm layout with fairseq positions and no logits bias.
runtime::Result<BartLikeConfig, std::string> parse_nllb_config(std::string_view text) {
  return parse_bart_like(text, pre_norm_sinusoidal(PositionScheme::Fairseq, false));
}

runtime::Result<T5Config, std::string> parse_t5_config(std::string_view text) {
  auto j = parse(text);
  if (!j) return runtime::err(j.error());
  Reader r(*j);
  T5Config c;
  // Set before read_common so its fallback yields 0, not pad_token_id, when the file gives no
  // start id.
  c.decoder_start_token_id = 0;
  read_common(r, *j, c);
  r.req("d_model", c.d_model);
  r.req("d_kv", c.d_kv);
  r.req("d_ff", c.d_ff);
  r.req("num_layers", c.num_layers);
  // Decoder depth defaults to the encoder's; the optional key read next overrides it.
  c.num_decoder_layers = c.num_layers;
  r.opt("num_decoder_layers", c.num_decoder_layers);
  r.req("num_heads", c.num_heads);
  r.opt("relative_attention_num_buckets", c.relative_attention_num_buckets);
  r.opt("relative_attention_max_distance", c.relative_attention_max_distance);
  r.opt("feed_forward_proj", c.feed_forward_proj);
  r.opt("layer_norm_epsilon", c.layer_norm_epsilon);
  r.opt("tie_word_embeddings", c.tie_word_embeddings);
  r.opt("encoder_attention_type", c.encoder_attention_type);
  r.opt("local_radius", c.local_radius);
  r.opt("global_block_size", c.global_block_size);
  r.opt("n_positions", c.n_positions);
  // The summarization prefix is read by its own Reader; its problem is copied, with its path, only
  // when the main reader has none.
  if (j->contains("task_specific_params") && (*j)["task_specific_params"].is_object()) {
    const json& tasks = (*j)["task_specific_params"];
    if (tasks.contains("summarization") && tasks["summarization"].is_object()) {
      Reader task(tasks["summarization"]);
      task.opt("prefix", c.summarization_prefix);
      if (!task.error.empty() && r.error.empty()) r.error = "task_specific_params.summarization: " + task.error;
    }
  }
  r.within("d_model", c.d_model, 1, kMaxWidth);
  r.within("d_kv", c.d_kv, 1, kMaxWidth);
  r.within("d_ff", c.d_ff, 1, kMaxWidth);
  r.within("num_layers", c.num_layers, 1, kMaxLayers);
  r.within("num_decoder_layers", c.num_decoder_layers, 1, kMaxLayers);
  r.within("num_heads", c.num_heads, 1, kMaxWidth);
  // At least two buckets are required, where other counts need only one.
  r.within("relative_attention_num_buckets", c.relative_attention_num_buckets, 2, kMaxBuckets);
  r.within("relative_attention_max_distance", c.relative_attention_max_distance, 1, kMaxTokens);
  r.within("n_positions", c.n_positions, 1, kMaxTokens);
  // A local radius of 0 is allowed.
  r.within("local_radius", c.local_radius, 0, kMaxTokens);
  r.within("global_block_size", c.global_block_size, 1, kMaxTokens);
  r.positive("layer_norm_epsilon", c.layer_norm_epsilon);
  return finish(r, std::move(c));
}

// Parses as T5 first, so every T5 problem is returned unchanged before the LongT5 checks.
runtime::Result<T5Config, std::string> parse_long_t5_config(std::string_view text) {
  auto c = parse_t5_config(text);
  if (!c) return c;
  c->long_inputs = true;
  // Only the transient-global encoder attention is accepted; any other name fails with that name.
  if (c->encoder_attention_type != "transient-global") {
    return runtime::err("config.json: LongT5 encoder attention \"" + c->encoder_attention_type +
                        "\" is not supported (only transient-global)");
  }
  if (c->local_radius < 0 || c->global_block_size <= 0) {
    return runtime::err(std::string("config.json: local_radius and global_block_size must be positive"));
  }
  return c;
}

// Keys read with opt keep the struct's defaults when absent.
runtime::Result<ProphetNetConfig, std::string> parse_prophetnet_config(std::string_view text) {
  auto j = parse(text);
  if (!j) return runtime::err(j.error());
  Reader r(*j);
  ProphetNetConfig c;
  read_common(r, *j, c);
  r.req("hidden_size", c.hidden_size);
  r.req("encoder_ffn_dim", c.encoder_ffn_dim);
  r.req("decoder_ffn_dim", c.decoder_ffn_dim);
  r.req("num_encoder_layers", c.num_encoder_layers);
  r.req("num_decoder_layers", c.num_decoder_layers);
  r.req("num_encoder_attention_heads", c.num_encoder_attention_heads);
  r.req("num_decoder_attention_heads", c.num_decoder_attention_heads);
  r.opt("max_position_embeddings", c.max_position_embeddings);
  r.opt("ngram", c.ngram);
  r.opt("num_buckets", c.num_buckets);
  r.opt("relative_max_distance", c.relative_max_distance);
  r.opt("activation_function", c.activation_function);
  r.within("hidden_size", c.hidden_size, 1, kMaxWidth);
  r.within("encoder_ffn_dim", c.encoder_ffn_dim, 1, kMaxWidth);
  r.within("decoder_ffn_dim", c.decoder_ffn_dim, 1, kMaxWidth);
  r.within("num_encoder_layers", c.num_encoder_layers, 1, kMaxLayers);
  r.within("num_decoder_layers", c.num_decoder_layers, 1, kMaxLayers);
  r.within("num_encoder_attention_heads", c.num_encoder_attention_heads, 1, kMaxWidth);
  r.within("num_decoder_attention_heads", c.num_decoder_attention_heads, 1, kMaxWidth);
  // Position tables need at least two entries here, unlike the other families.
  r.within("max_position_embeddings", c.max_position_embeddings, 2, kMaxTokens);
  // The n-gram count is bounded by 16, a far tighter limit than the other counts.
  r.within("ngram", c.ngram, 1, 16);
  r.within("num_buckets", c.num_buckets, 2, kMaxBuckets);
  r.within("relative_max_distance", c.relative_max_distance, 1, kMaxTokens);
  return finish(r, std::move(c));
}

runtime::Result<XlmRobertaConfig, std::string> parse_xlm_roberta_config(std::string_view text) {
  auto j = parse(text);
  if (!j) return runtime::err(j.error());
  Reader r(*j);
  XlmRobertaConfig c;
  // Set before reading so a file may still override it.
  c.is_encoder_decoder = false;
  read_common(r, *j, c);
  r.req("hidden_size", c.hidden_size);
  r.req("num_hidden_layers", c.num_hidden_layers);
  r.req("num_attention_heads", c.num_attention_heads);
  r.req("intermediate_size", c.intermediate_size);
  r.opt("max_position_embeddings", c.max_position_embeddings);
  r.opt("type_vocab_size", c.type_vocab_size);
  r.opt("hidden_act", c.hidden_act);
  r.opt("layer_norm_eps", c.layer_norm_eps);
  r.within("hidden_size", c.hidden_size, 1, kMaxWidth);
  r.within("num_hidden_layers", c.num_hidden_layers, 1, kMaxLayers);
  r.within("num_attention_heads", c.num_attention_heads, 1, kMaxWidth);
  r.within("intermediate_size", c.intermediate_size, 1, kMaxWidth);
  r.within("max_position_embeddings", c.max_position_embeddings, 1, kMaxTokens);
  r.within("type_vocab_size", c.type_vocab_size, 1, kMaxVocabulary);
  r.positive("layer_norm_eps", c.layer_norm_eps);
  return finish(r, std::move(c));
}

// Any read failure becomes "cannot open" with the path; the text is what the parse functions take.
runtime::Result<std::string, std::string> read_config_text(const std::string& path) {
  auto text = detail::read_file(path);
  if (!text) return runtime::err("cannot open " + path);
  return std::move(*text);
}

}  // namespace transformers
