/*
 * Finds a model family by name, checks that it serves the requested task, and loads its tokenizer,
 * weights and model on the resolved device, returning the first error. The name, task and merges
 * checks come before the device is resolved or any file is read. Compute threads are configured
 * before anything is loaded.
 */
#include "pipelines/loading.hpp"

#include "compute.hpp"

namespace transformers::detail {

namespace {

// The empty string is reached only for a value outside the enumeration.
const char* task_name(Task task) {
  switch (task) {
    case Task::Translation: return "translation";
    case Task::Summarization: return "summarization";
    case Task::TokenClassification: return "token classification";
  }
  return "";
}

}  // namespace

runtime::Result<LoadedModel, std::string> load_model(const std::string& family, Task task, const ModelFiles& files,
                                                     Device requested) {
  const models::Family* f = models::find_family(family);
  if (!f) return runtime::err("no model family is named \"" + family + "\"");
  if (f->task != task) return runtime::err(family + " is not a " + task_name(task) + " model family");
  if (needs_merges(f->tokenizer) && !files.merges) return runtime::err(std::string("No merges specified!"));
  auto device = resolve_device(requested);
  if (!device) return runtime::err(device.error());
  configure_compute_threads();
  // A family without merges gets an empty string as its second file.
  auto tokenizer = load_tokenizer(f->tokenizer, {files.vocab, files.merges.value_or(std::string())});
  if (!tokenizer) return runtime::err(tokenizer.error());
  auto weights = SafeTensors::open(files.weights);
  if (!weights) return runtime::err(weights.error());
  auto model = models::build_model(*f, files.config, std::move(*weights), *device);
  if (!model) return runtime::err(model.error());
  return LoadedModel{std::move(*tokenizer), std::move(*model), *device};
}

}  // namespace transformers::detail
