/*
 * Checks the parse functions for each family's config.json: the fields read, the defaults a family
 * fills in, and the refusals with their reasons. Each parser takes the JSON text and returns a
 * result that holds either the config or an error string. read_config pairs a file path with one
 * of those parsers and reports a missing file by its path. The refusals run as a parameterized
 * suite, where each case is a text and a substring its error must contain.
 */
#include <gtest/gtest.h>

#include "transformers/config.hpp"

using namespace transformers;

// extra_unknown_key must be ignored; the parse still succeeds.
TEST(Config, BartFileWithGenerationDefaults) {
  auto c = parse_bart_config(R"({
    "model_type": "bart", "vocab_size": 50264, "d_model": 1024,
    "encoder_layers": 12, "decoder_layers": 12, "encoder_attention_heads": 16, "decoder_attention_heads": 16,
    "encoder_ffn_dim": 4096, "decoder_ffn_dim": 4096, "max_position_embeddings": 1024,
    "pad_token_id": 1, "bos_token_id": 0, "eos_token_id": 2, "decoder_start_token_id": 2,
    "forced_bos_token_id": 0, "forced_eos_token_id": 2,
    "min_length": 56, "max_length": 142, "num_beams": 4, "no_repeat_ngram_size": 3, "length_penalty": 2.0,
    "early_stopping": true, "extra_unknown_key": [1, 2]})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->d_model, 1024);
  // Bart's defaults: normalization after each sublayer, and normalized embeddings.
  EXPECT_FALSE(c->normalize_before);
  EXPECT_TRUE(c->normalize_embedding);
  EXPECT_EQ(c->generation.decoder_start_token_id, 2);
  EXPECT_EQ(c->generation.forced_bos_token_id, 0);
  EXPECT_EQ(c->generation.min_length, 56);
  EXPECT_EQ(c->generation.num_beams, 4);
  EXPECT_DOUBLE_EQ(c->generation.length_penalty, 2.0);
}

TEST(Config, FamilyDefaultsForPegasusAndNllb) {
  const char* text = R"({"vocab_size": 100, "d_model": 8, "encoder_layers": 1, "decoder_layers": 1,
    "encoder_attention_heads": 2, "decoder_attention_heads": 2, "encoder_ffn_dim": 16, "decoder_ffn_dim": 16,
    "max_position_embeddings": 64})";
  // The two parsers must have the same type to share this initializer list. The same text, with no
  // pad_token_id, goes to both.
  for (auto parse : {parse_pegasus_config, parse_nllb_config}) {
    auto c = parse(text);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(c->normalize_before);
    EXPECT_TRUE(c->static_position_embeddings);
    EXPECT_EQ(c->generation.decoder_start_token_id, 0);  // the pad token when the file names none
  }
}

TEST(Config, T5AndProphetNetAndXlmRoberta) {
  auto t5 = parse_t5_config(R"({"vocab_size": 32128, "d_model": 768, "d_kv": 64, "d_ff": 3072, "num_layers": 12,
    "num_heads": 12, "feed_forward_proj": "relu", "encoder_attention_type": "transient-global"})");
  ASSERT_TRUE(t5.ok()) << t5.error();
  // With no num_decoder_layers given, the decoder gets num_layers (12).
  EXPECT_EQ(t5->num_decoder_layers, 12);
  EXPECT_EQ(t5->generation.decoder_start_token_id, 0);
  EXPECT_EQ(t5->encoder_attention_type, "transient-global");
  // With no task_specific_params, the prefix is empty.
  EXPECT_EQ(t5->summarization_prefix, "");

  auto tasks = parse_t5_config(R"({"vocab_size": 32128, "d_model": 768, "d_kv": 64, "d_ff": 3072, "num_layers": 12,
    "num_heads": 12, "n_positions": 512, "task_specific_params": {"summarization": {"prefix": "summarize: ",
    "num_beams": 4}, "translation_en_to_de": {"prefix": "translate English to German: "}}})");
  ASSERT_TRUE(tasks.ok()) << tasks.error();
  EXPECT_EQ(tasks->summarization_prefix, "summarize: ");
  EXPECT_EQ(tasks->n_positions, 512);
  // A prefix that is not a string makes the whole parse fail.
  EXPECT_FALSE(parse_t5_config(R"({"vocab_size": 8, "d_model": 8, "d_kv": 2, "d_ff": 8, "num_layers": 1,
    "num_heads": 4, "task_specific_params": {"summarization": {"prefix": 3}}})").ok());

  auto pn = parse_prophetnet_config(R"({"vocab_size": 30522, "hidden_size": 1024, "encoder_ffn_dim": 4096,
    "decoder_ffn_dim": 4096, "num_encoder_layers": 12, "num_decoder_layers": 12, "num_encoder_attention_heads": 16,
    "num_decoder_attention_heads": 16, "decoder_start_token_id": 102, "ngram": 2})");
  ASSERT_TRUE(pn.ok()) << pn.error();
  // ProphetNet reads decoder_start_token_id from the file.
  EXPECT_EQ(pn->generation.decoder_start_token_id, 102);

  auto x = parse_xlm_roberta_config(R"({"vocab_size": 250002, "hidden_size": 1024, "num_hidden_layers": 24,
    "num_attention_heads": 16, "intermediate_size": 4096, "id2label": {"0": "O", "1": "B-PER", "2": "I-PER"}})");
  ASSERT_TRUE(x.ok()) << x.error();
  EXPECT_FALSE(x->is_encoder_decoder);
  // id2label's string keys become integer keys: "1" maps to 1.
  EXPECT_EQ(x->id2label.at(1), "B-PER");
}

// A text to parse, and a substring its error must contain.
struct BadConfig {
  const char* text;
  const char* error;
};

class BadConfigs : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigs, AreRefusedWithTheReason) {
  auto c = parse_t5_config(GetParam().text);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find(GetParam().error), std::string::npos) << c.error();
}

// An array and a truncated object are both "not a JSON object". A missing d_model is reported
// while vocab_size is present, a string where an integer belongs is named, and zero heads is
// refused.
INSTANTIATE_TEST_SUITE_P(T5, BadConfigs,
                         ::testing::Values(BadConfig{"[1, 2]", "not a JSON object"}, BadConfig{"{", "not a JSON object"},
                                           BadConfig{R"({"vocab_size": 1})", "missing d_model"},
                                           BadConfig{R"({"vocab_size": "many", "d_model": 1})", "vocab_size is not an integer"},
                                           BadConfig{R"({"vocab_size": 8, "d_model": 8, "d_kv": 4, "d_ff": 8, "num_layers": 1, "num_heads": 0})",
                                                     "num_heads must be positive"}));

// The error for an unreadable file must include its path.
TEST(Config, MissingFileNamesThePath) {
  auto c = read_config("/nonexistent/config.json", parse_t5_config);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find("/nonexistent/config.json"), std::string::npos);
}
