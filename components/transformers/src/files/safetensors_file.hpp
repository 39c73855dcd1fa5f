#pragma once
// A mapped "model.safetensors": the file is mapped read-only and every tensor
// is a view of the mapping, so building a model copies nothing and
// concurrent builds of one model share the page cache.
#include <ATen/core/Tensor.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "transformers/safetensors.hpp"

namespace transformers {

// A mapped weights file. Tensors handed out keep the mapping alive.
class SafeTensors {
 public:
  static runtime::Result<std::shared_ptr<const SafeTensors>, std::string> open(const std::string& path);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  const std::string& path() const { return path_; }
  const SafeTensorsHeader& header() const { return header_; }
  bool contains(std::string_view name) const { return header_.find(name) != nullptr; }

  // The tensor in its stored dtype, a read-only view of the mapping (a copy
  // only where the data is not aligned to its element size).
  runtime::Result<at::Tensor, std::string> get(std::string_view name) const;
  // The tensor as 32-bit floats, checked against `shape`: a view for F32 data,
  // converted for F16, BF16 and F64. Errors name the file and the tensor.
  runtime::Result<at::Tensor, std::string> get_float(std::string_view name, const std::vector<int64_t>& shape) const;

  // The first tensor of `names` that the file holds (tied weights that the
  // file stores under one of several names), checked as get_float does.
  runtime::Result<at::Tensor, std::string> get_float_any(const std::vector<std::string>& names,
                                                         const std::vector<int64_t>& shape) const;

 private:
  struct Mapping;
  SafeTensors(std::string path, std::shared_ptr<Mapping> mapping, SafeTensorsHeader header);
  std::string path_;
  std::shared_ptr<Mapping> mapping_;
  SafeTensorsHeader header_;
};

// Writes tensors (of any supported dtype, contiguous on the CPU) as a
// safetensors file with the given metadata.
runtime::Result<void, std::string> write_safetensors(const std::string& path,
                                                     const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                                                     const std::map<std::string, std::string>& metadata = {});

}  // namespace transformers
