#pragma once
// The encoder-decoder model families and the table the pipelines find them
// in: a family is one build function (kind, config.json, mapped weights,
// device → model with its settings) and one entry in models/seq2seq.cpp.
#include <ATen/core/Tensor.h>

#include <memory>
#include <string>

#include "runtime/result.hpp"
#include "generation/generation.hpp"
#include "transformers/safetensors.hpp"
#include "transformers/tokenizer.hpp"

namespace transformers::models {

struct Seq2SeqBuild {
  std::unique_ptr<Seq2SeqModel> model;
  // Token ids (decoder start, end, padding, forced first/last token) and the
  // generation defaults of config.json.
  GenerationConfig defaults;
  // Token ids longer than this are cut to it, their last (end) token kept;
  // 0 when the model takes any length.
  int64_t max_source_tokens = 0;
  // Put before every text to summarize (T5's task prefix); empty for most.
  std::string summarization_prefix;
};

using Seq2SeqBuilder = runtime::Result<Seq2SeqBuild, std::string> (*)(ModelKind kind, const std::string& config_path,
                                                                       std::shared_ptr<const SafeTensors> weights,
                                                                       at::Device device);

struct Seq2SeqFamily {
  ModelKind kind;
  const char* name;
  Seq2SeqBuilder build;
  // The tokenizer needs its merges file (BART's byte-level BPE).
  bool needs_merges = false;
};

// The family of an encoder-decoder kind, or nullptr.
const Seq2SeqFamily* find_seq2seq_family(ModelKind kind);

}  // namespace transformers::models
