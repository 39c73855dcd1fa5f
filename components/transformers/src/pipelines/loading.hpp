#pragma once
// What the three pipelines share: a family found by its name and task, its
// tokenizer and its model built from the local files on the device asked for.
#include <c10/core/Device.h>

#include <memory>
#include <optional>
#include <string>

#include "models/family.hpp"
#include "runtime/result.hpp"
#include "transformers/device.hpp"
#include "transformers/families.hpp"
#include "transformers/tokenizer.hpp"

namespace transformers::detail {

struct ModelFiles {
  std::string weights;                // model.safetensors
  std::string config;                 // config.json
  std::string vocab;                  // the tokenizer's vocabulary
  std::optional<std::string> merges;  // its second file, where it has one
};

struct LoadedModel {
  std::shared_ptr<const Tokenizer> tokenizer;
  models::Built model;
  c10::Device device = c10::kCPU;
};

runtime::Result<LoadedModel, std::string> load_model(const std::string& family, Task task, const ModelFiles& files,
                                                     Device device);

}  // namespace transformers::detail
