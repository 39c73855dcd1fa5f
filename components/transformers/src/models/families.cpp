// Every model family, declared once: the name the services give it, its
// task, its tokenizer, its configuration reader and its build. A new family
// is one entry here (and its model file when its layout is new).
#include "models/family.hpp"

#include <algorithm>

#include "models/bart_like.hpp"
#include "models/prophetnet.hpp"
#include "models/t5.hpp"
#include "models/xlm_roberta.hpp"

namespace transformers::models {

namespace {

// The function-local static is built once, on first use. Its elements live for the whole program,
// so the pointers from find_family and the spans from all_families stay valid. The entry order is
// the order family_names reports.
const std::vector<Family>& families() {
  static const std::vector<Family> list = {
      declare<BartLikeConfig>("NLLB", Task::Translation, TokenizerKind::Nllb, parse_nllb_config, build_bart_like),
      declare<BartLikeConfig>("Bart", Task::Summarization, TokenizerKind::Bart, parse_bart_config, build_bart_like),
      declare<T5Config>("T5", Task::Summarization, TokenizerKind::T5, parse_t5_config, build_t5),
      declare<T5Config>("LongT5", Task::Summarization, TokenizerKind::T5, parse_long_t5_config, build_t5),
      declare<BartLikeConfig>("Pegasus", Task::Summarization, TokenizerKind::Pegasus, parse_pegasus_config,
                              build_bart_like),
      declare<ProphetNetConfig>("ProphetNet", Task::Summarization, TokenizerKind::ProphetNet,
                                parse_prophetnet_config, build_prophetnet),
      // RoBERTa checkpoints may keep the sentence pooler, which token
      // classification does not use.
      declare<XlmRobertaConfig>("XLM-RoBERTa", Task::TokenClassification, TokenizerKind::XlmRoberta,
                                parse_xlm_roberta_config, build_xlm_roberta,
                                {"roberta.pooler.dense.weight", "roberta.pooler.dense.bias"}),
  };
  return list;
}

}  // namespace

// The span views the static vector directly; nothing is copied.
std::span<const Family> all_families() { return families(); }

// A linear scan with exact, case-sensitive comparison. The first entry of that name wins.
const Family* find_family(std::string_view name) {
  for (const auto& f : families()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

runtime::Result<std::shared_ptr<const CommonConfig>, std::string> read_config_file(const Family& family,
                                                                                   const std::string& path) {
  auto text = read_config_text(path);
  if (!text) return runtime::err(text.error());
  auto c = family.read_config(*text);
  // Parse errors get the file path appended; read errors from read_config_text are returned
  // unchanged.
  if (!c) return runtime::err(c.error() + " (" + path + ")");
  return c;
}

runtime::Result<Built, std::string> build_model(const Family& family, const CommonConfig& config,
                                                std::shared_ptr<const SafeTensors> weights, at::Device device) {
  WeightReader reader(std::move(weights), device);
  auto built = family.build(config, reader);
  if (!built) return runtime::err(built.error());
  // finish runs after the build so every read has been recorded, and it is passed the family's
  // unused names so those checkpoint tensors are not reported.
  if (auto complete = reader.finish(family.unused); !complete) return runtime::err(complete.error());
  // Generation defaults and labels are copied from the configuration only after the weights have
  // been checked.
  built->defaults = config.generation;
  built->labels = config.id2label;
  return built;
}

runtime::Result<Built, std::string> build_model(const Family& family, const std::string& config_path,
                                                std::shared_ptr<const SafeTensors> weights, at::Device device) {
  auto config = read_config_file(family, config_path);
  if (!config) return runtime::err(config.error());
  // Reads the configuration file first; a failure there returns before any weight is touched.
  return build_model(family, **config, std::move(weights), device);
}

runtime::Result<ModelLayout, std::string> model_layout(const Family& family, std::string_view config_json) {
  auto config = family.read_config(config_json);
  if (!config) return runtime::err(config.error());
  // A default-constructed reader records names and shapes instead of loading tensors, so the
  // layout needs no weights file.
  WeightReader recorder;
  auto built = family.build(**config, recorder);
  if (!built) return runtime::err(built.error());
  return recorder.layout();
}

}  // namespace transformers::models

namespace transformers {

std::optional<Task> family_task(std::string_view name) {
  const models::Family* f = models::find_family(name);
  // An unknown name gives nullopt, not an error.
  if (!f) return std::nullopt;
  return f->task;
}

// Names are returned in declaration order; a task with no family gives an empty vector.
std::vector<std::string_view> family_names(Task task) {
  std::vector<std::string_view> out;
  for (const auto& f : models::all_families()) {
    if (f.task == task) out.push_back(f.name);
  }
  return out;
}

}  // namespace transformers
