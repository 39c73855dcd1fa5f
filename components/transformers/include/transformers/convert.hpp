#pragma once
// Converts a repository's "pytorch_model.bin" (the zip archive torch.save
// writes of a state dict) into "model.safetensors".
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace transformers {

struct ConversionReport {
  std::size_t tensors = 0;             // written
  std::vector<std::string> dropped;    // tied aliases of a written tensor
};

// Tensors that share one storage with the same layout (tied weights) are
// written once, under the name the hub's own files use for it (the shared
// embedding, not the output projection or the per-stack embeddings); the
// models read them under any of their names.
runtime::Result<ConversionReport, std::string> convert_pytorch_to_safetensors(const std::string& bin_path,
                                                                              const std::string& out_path);

}  // namespace transformers
