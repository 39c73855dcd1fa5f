#pragma once
// The model families, each declared once (models/families.cpp): the name the
// services give it, its task, its tokenizer, its configuration reader and its
// build. The pipelines find a family by its name and build through it; run
// on a recording reader, the same build yields the family's tensor list and
// parameter count.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/safetensors_file.hpp"
#include "files/weight_reader.hpp"
#include "models/seq2seq.hpp"
#include "runtime/result.hpp"
#include "transformers/config.hpp"
#include "transformers/families.hpp"
#include "transformers/generation_config.hpp"
#include "transformers/tokenizer.hpp"

namespace transformers::models {

// What a family's build makes of a configuration and its weights.
struct Built {
  std::unique_ptr<Seq2SeqModel> seq2seq;        // translation and summarization families
  std::unique_ptr<TokenClassifier> classifier;  // token-classification families
  // Token ids longer than this are cut to it, their last (end) token kept;
  // 0 when the model takes any length.
  int64_t max_source_tokens = 0;
  // The longest sequence the decoder has positions for; 0: any length.
  int64_t max_target_tokens = 0;
  // Put before every text to summarize (T5's task prefix); empty for most.
  std::string summarization_prefix;
  // Filled from the configuration by build_model: the token ids and
  // generation defaults of config.json, the labels of a classifier.
  GenerationConfig defaults;
  std::map<int64_t, std::string> labels;
};

using ConfigReader = std::function<runtime::Result<std::shared_ptr<const CommonConfig>, std::string>(std::string_view)>;
using Builder = std::function<runtime::Result<Built, std::string>(const CommonConfig&, WeightReader&)>;

struct Family {
  std::string_view name;  // "Bart", "NLLB", "XLM-RoBERTa", …
  Task task;
  TokenizerKind tokenizer;
  ConfigReader read_config;  // config.json's text → the family's configuration
  Builder build;             // every weight read through the reader
  // Tensors that the family's checkpoints hold and its build does not need.
  std::vector<std::string> unused;
};

// Makes a family from its typed reader and build.
template <class Config>
Family declare(std::string_view name, Task task, TokenizerKind tokenizer,
               runtime::Result<Config, std::string> (*read)(std::string_view),
               runtime::Result<Built, std::string> (*build)(const Config&, WeightReader&),
               std::vector<std::string> unused = {}) {
  ConfigReader reader = [read](std::string_view json) -> runtime::Result<std::shared_ptr<const CommonConfig>, std::string> {
    auto c = read(json);
    if (!c) return runtime::err(c.error());
    return std::shared_ptr<const CommonConfig>(std::make_shared<const Config>(std::move(*c)));
  };
  // The configuration handed to `build` is always what this family's reader made.
  Builder builder = [build](const CommonConfig& c, WeightReader& w) { return build(static_cast<const Config&>(c), w); };
  return {name, task, tokenizer, std::move(reader), std::move(builder), std::move(unused)};
}

std::span<const Family> all_families();
// The family of this name (exact), or nullptr.
const Family* find_family(std::string_view name);

// The family's configuration from a config.json file; errors name the file.
runtime::Result<std::shared_ptr<const CommonConfig>, std::string> read_config_file(const Family& family,
                                                                                   const std::string& path);

// The model of a family from its configuration and weights file, the file
// checked for completeness (every tensor read, none missing or misshapen).
runtime::Result<Built, std::string> build_model(const Family& family, const CommonConfig& config,
                                                std::shared_ptr<const SafeTensors> weights, at::Device device);
runtime::Result<Built, std::string> build_model(const Family& family, const std::string& config_path,
                                                std::shared_ptr<const SafeTensors> weights, at::Device device);

// What the family's build of this config.json reads (its build run on a
// recorder): every tensor by name with its shape, and the parameter count.
runtime::Result<ModelLayout, std::string> model_layout(const Family& family, std::string_view config_json);

}  // namespace transformers::models
