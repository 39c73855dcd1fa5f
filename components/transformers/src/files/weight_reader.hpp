#pragma once
// How a model's build reads its weights. The same build runs on a mapped
// file (tensors are views of the mapping) or on a recorder that reads no
// data: there every tensor is a meta tensor of its shape, and what the build
// asked for is the model's tensor list. With a file, every read is recorded
// too, so that the build can be checked for completeness afterwards: the
// file's tensors all read, none missing, none of another shape.
#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/safetensors_file.hpp"
#include "runtime/result.hpp"

namespace transformers {

enum class TensorRole {
  Weight,  // a trained parameter
  Table,   // a fixed parameter that files may leave out (computed then)
  Buffer,  // stored beside the parameters, no parameter itself (final_logits_bias)
};

// One tensor a build reads, by the name hub files give it.
struct TensorRead {
  std::string name;
  std::vector<int64_t> shape;
  TensorRole role = TensorRole::Weight;
  int64_t numel() const;
};

// What the build of a configuration reads, in read order, and its sizes in
// elements. The parameter count is weights + tables (tied tensors once).
struct ModelLayout {
  std::vector<TensorRead> tensors;
  int64_t weights = 0;
  int64_t tables = 0;
  int64_t buffers = 0;
};

class WeightReader {
 public:
  // Reads nothing: every tensor is a meta tensor of the shape asked for.
  WeightReader();
  // Reads a mapped file. Tensors stay views of the mapping on the CPU;
  // another device gets copies.
  explicit WeightReader(std::shared_ptr<const SafeTensors> file, at::Device device = at::kCPU);

  bool recording() const { return !file_; }
  const at::Device& device() const { return device_; }

  // The tensor as fp32 with exactly this shape.
  at::Tensor get(const std::string& name, const std::vector<int64_t>& shape);
  // A tensor that files store under one of several names (tied weights): the
  // first of `names` that the file holds. The others are its aliases, which
  // a file may hold as well. Recorded under the first name.
  at::Tensor get_any(const std::vector<std::string>& names, const std::vector<int64_t>& shape);
  // A fixed table: the stored one when the file has it, else `compute()`'s.
  at::Tensor get_table(const std::string& name, const std::vector<int64_t>& shape,
                       const std::function<at::Tensor()>& compute);
  // A stored buffer, read as get() reads, that is no parameter of the model.
  at::Tensor get_buffer(const std::string& name, const std::vector<int64_t>& shape);

  // Every read so far found its tensor, with its shape and a float type.
  bool ok() const { return missing_.empty() && wrong_.empty(); }
  // Every tensor asked for so far, in order.
  const std::vector<TensorRead>& reads() const { return reads_; }
  ModelLayout layout() const;

  // After the build: nothing failed to read, and every tensor of the file
  // was read, but for the aliases of tied tensors, the buffers that
  // checkpoints carry beside their weights and `unused` (tensors that the
  // family's checkpoints hold and its build does not need). Otherwise an
  // error that names the file and the tensors: "wrong number of tensors;
  // expected N, got M" when the counts differ, then what is missing, what
  // has another shape or type, and what the model does not read.
  runtime::Result<void, std::string> finish(const std::vector<std::string>& unused = {}) const;

 private:
  at::Tensor read(const std::string& name, const std::vector<int64_t>& shape);
  at::Tensor placeholder(const std::vector<int64_t>& shape) const;

  std::shared_ptr<const SafeTensors> file_;
  at::Device device_{at::kCPU};
  std::vector<TensorRead> reads_;
  std::vector<std::string> aliases_;   // names the file may hold for a tensor read under another
  std::vector<std::string> missing_;   // asked for, not in the file
  std::vector<std::string> wrong_;     // in the file with another shape or type: what is wrong
  std::vector<std::string> used_;      // file tensors read
};

}  // namespace transformers
