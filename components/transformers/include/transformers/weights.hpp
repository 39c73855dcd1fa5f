#pragma once
// Model weights: a libtorch archive of named tensors (as
// torch::serialize::OutputArchive writes it), loaded into a module's
// parameters and buffers by their dotted names.
#include <map>
#include <string>

#include <ATen/core/Tensor.h>

#include "runtime/result.hpp"

namespace torch::nn {
class Module;
}

namespace transformers {

// Every tensor of the archive by name.
runtime::Result<std::map<std::string, at::Tensor>, std::string> read_named_tensors(const std::string& path);

struct LoadOptions {
  // Names of the module's tensors that may be absent from the archive (they
  // keep their initial values), such as tied output weights.
  std::vector<std::string> optional;
};

// Copies each archive tensor into the module tensor of the same name. A
// missing tensor or one of another shape fails with its name; tensors of the
// archive that the module lacks are ignored.
runtime::Result<void, std::string> load_weights(torch::nn::Module& module, const std::string& path,
                                                const LoadOptions& options = {});
runtime::Result<void, std::string> load_weights(torch::nn::Module& module,
                                                const std::map<std::string, at::Tensor>& tensors,
                                                const LoadOptions& options = {});

}  // namespace transformers
