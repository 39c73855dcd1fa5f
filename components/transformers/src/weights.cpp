/*
 * Reads a saved torch archive of named tensors into a map and copies them into a module's
 * parameters and buffers by their dotted names. Each target must have a tensor of the same shape
 * unless its name is listed as optional. The path overload chains the two steps and adds the file
 * to any error.
 */
#include "transformers/weights.hpp"

#include <torch/nn/module.h>
#include <torch/serialize.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace transformers {
namespace {

// Formats sizes as, for example, [2, 3] for error messages.
std::string shape(const at::Tensor& t) {
  std::ostringstream s;
  s << "[";
  for (int64_t i = 0; i < t.dim(); ++i) s << (i ? ", " : "") << t.size(i);
  s << "]";
  return s.str();
}

}  // namespace

runtime::Result<std::map<std::string, at::Tensor>, std::string> read_named_tensors(const std::string& path) {
  std::error_code ec;
  // Checked first, so a missing file gives a plain message instead of an archive exception.
  if (!std::filesystem::is_regular_file(path, ec)) return runtime::err("weights file " + path + " does not exist");
  std::map<std::string, at::Tensor> out;
  try {
    torch::serialize::InputArchive archive;
    archive.load_from(path, c10::Device(c10::kCPU));
    for (const auto& key : archive.keys()) {
      at::Tensor t;
      // Each key is tried as a tensor and then as a buffer; keys that read as neither are left
      // out.
      if (archive.try_read(key, t) || archive.try_read(key, t, true)) out.emplace(key, t);
    }
  } catch (const std::exception& e) {
    // The library's message is cut to 300 characters.
    return runtime::err("cannot read weights " + path + ": " + std::string(e.what()).substr(0, 300));
  }
  return out;
}

runtime::Result<void, std::string> load_weights(torch::nn::Module& module, const std::map<std::string, at::Tensor>& tensors,
                                                const LoadOptions& options) {
  // In-place copies into parameters that require grad fail when autograd records them, so
  // recording is turned off.
  torch::NoGradGuard no_grad;
  auto copy_all = [&](auto named) -> runtime::Result<void, std::string> {
    for (auto& item : named) {
      const std::string& name = item.key();
      at::Tensor& target = item.value();
      auto it = tensors.find(name);
      if (it == tensors.end()) {
        // Tensors in the file that match no name are ignored.
        if (std::find(options.optional.begin(), options.optional.end(), name) != options.optional.end()) continue;
        return runtime::err("missing tensor " + name + " in the weights");
      }
      if (it->second.sizes() != target.sizes()) {
        return runtime::err("tensor " + name + " has shape " + shape(it->second) + ", expected " + shape(target));
      }
      // Shapes must match exactly, and copy_ converts dtype and device. Copies made before a later
      // error stay in place.
      target.copy_(it->second);
    }
    return {};
  };
  // Parameters first, then buffers, both named with the full dotted paths of submodules.
  if (auto r = copy_all(module.named_parameters(true)); !r) return r;
  return copy_all(module.named_buffers(true));
}

runtime::Result<void, std::string> load_weights(torch::nn::Module& module, const std::string& path,
                                                const LoadOptions& options) {
  auto tensors = read_named_tensors(path);
  if (!tensors) return runtime::err(tensors.error());
  auto r = load_weights(module, *tensors, options);
  if (!r) return runtime::err(r.error() + " (" + path + ")");
  return r;
}

}  // namespace transformers
