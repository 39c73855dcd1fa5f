#pragma once
// Model configurations read from "config.json": one record per layout, one
// reader per family (a family's reader fills in what its files leave out).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "transformers/generation_config.hpp"

namespace transformers {

// What every family shares: token ids and the generation defaults of the file.
struct CommonConfig {
  std::string model_type;
  int64_t vocab_size = 0;
  int64_t pad_token_id = 0;
  int64_t eos_token_id = 1;
  std::optional<int64_t> bos_token_id;
  std::optional<int64_t> decoder_start_token_id;
  std::optional<int64_t> forced_bos_token_id;
  std::optional<int64_t> forced_eos_token_id;
  bool is_encoder_decoder = true;
  // Labels of token-classification heads, by id.
  std::map<int64_t, std::string> id2label;
  // Generation defaults that the file may carry.
  GenerationConfig generation;
};

// Where the BART-like layouts take their positions from.
enum class PositionScheme {
  Learned,           // BART: a learned table, two rows before position 0
  StoredSinusoidal,  // Pegasus: a fixed sinusoidal table that files store
  Fairseq,           // NLLB: sinusoids computed, counted from the padding id + 1
};

// BART, Pegasus and NLLB (M2M-100) share one transformer layout.
struct BartLikeConfig : CommonConfig {
  PositionScheme position_scheme = PositionScheme::Learned;
  bool logits_bias = true;  // final_logits_bias added to the logits
  int64_t d_model = 0;
  int64_t encoder_layers = 0, decoder_layers = 0;
  int64_t encoder_attention_heads = 0, decoder_attention_heads = 0;
  int64_t encoder_ffn_dim = 0, decoder_ffn_dim = 0;
  int64_t max_position_embeddings = 0;
  std::string activation_function = "gelu";
  bool scale_embedding = false;
  bool normalize_before = false;        // pre-layer-norm (Pegasus, NLLB)
  bool add_final_layer_norm = false;
  bool normalize_embedding = true;      // layer norm after the embeddings (BART)
  bool static_position_embeddings = false;  // sinusoidal (Pegasus, NLLB)
  double layer_norm_eps = 1e-5;
};

struct T5Config : CommonConfig {
  int64_t d_model = 0, d_kv = 0, d_ff = 0;
  int64_t num_layers = 0, num_decoder_layers = 0, num_heads = 0;
  int64_t relative_attention_num_buckets = 32;
  int64_t relative_attention_max_distance = 128;
  std::string feed_forward_proj = "relu";
  double layer_norm_epsilon = 1e-6;
  bool tie_word_embeddings = true;
  int64_t n_positions = 512;
  // Put before a text to summarize (task_specific_params.summarization.prefix).
  std::string summarization_prefix;
  // LongT5: the transient-global encoder and its longer inputs.
  bool long_inputs = false;
  std::string encoder_attention_type;  // "local" or "transient-global"
  int64_t local_radius = 127;
  int64_t global_block_size = 16;
};

struct ProphetNetConfig : CommonConfig {
  int64_t hidden_size = 0;
  int64_t encoder_ffn_dim = 0, decoder_ffn_dim = 0;
  int64_t num_encoder_layers = 0, num_decoder_layers = 0;
  int64_t num_encoder_attention_heads = 0, num_decoder_attention_heads = 0;
  int64_t max_position_embeddings = 512;
  int64_t ngram = 2;
  int64_t num_buckets = 32;
  int64_t relative_max_distance = 128;
  std::string activation_function = "gelu";
};

struct XlmRobertaConfig : CommonConfig {
  int64_t hidden_size = 0, num_hidden_layers = 0, num_attention_heads = 0, intermediate_size = 0;
  int64_t max_position_embeddings = 514;
  int64_t type_vocab_size = 1;
  std::string hidden_act = "gelu";
  double layer_norm_eps = 1e-5;
};

// The families' readers of config.json's text.
runtime::Result<BartLikeConfig, std::string> parse_bart_config(std::string_view json);
runtime::Result<BartLikeConfig, std::string> parse_pegasus_config(std::string_view json);
runtime::Result<BartLikeConfig, std::string> parse_nllb_config(std::string_view json);
runtime::Result<T5Config, std::string> parse_t5_config(std::string_view json);
runtime::Result<T5Config, std::string> parse_long_t5_config(std::string_view json);
runtime::Result<ProphetNetConfig, std::string> parse_prophetnet_config(std::string_view json);
runtime::Result<XlmRobertaConfig, std::string> parse_xlm_roberta_config(std::string_view json);

// The text of a config.json file; an error names the file.
runtime::Result<std::string, std::string> read_config_text(const std::string& path);
// A configuration read from a file by one of the readers above; errors name the file.
template <class Config>
runtime::Result<Config, std::string> read_config(const std::string& path,
                                                 runtime::Result<Config, std::string> (*parse)(std::string_view)) {
  auto text = read_config_text(path);
  if (!text) return runtime::err(text.error());
  auto c = parse(*text);
  if (!c) return runtime::err(c.error() + " (" + path + ")");
  return c;
}

}  // namespace transformers
