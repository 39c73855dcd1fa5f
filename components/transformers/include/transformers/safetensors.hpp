#pragma once
// Model weights in the hub's "model.safetensors" format: an 8-byte
// little-endian header length, a JSON header naming every tensor's dtype,
// shape and byte range, then the raw data. The file is mapped read-only and
// every tensor is a view of the mapping, so building a model copies nothing
// and concurrent builds of one model share the page cache.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace at {
class Tensor;
}

namespace transformers {

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

std::string_view dtype_name(DType d);
std::size_t dtype_size(DType d);

struct TensorEntry {
  std::string name;
  DType dtype = DType::F32;
  std::vector<int64_t> shape;
  // Byte range relative to the start of the data section.
  uint64_t begin = 0, end = 0;
};

struct SafeTensorsHeader {
  uint64_t data_offset = 0;  // where the data section starts in the file
  std::vector<TensorEntry> tensors;  // in byte order of their ranges
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::size_t, std::less<>> index;  // name → position in `tensors`

  const TensorEntry* find(std::string_view name) const;
};

// Checks everything the header claims against the file before anything
// trusts it: the length field, the JSON, known dtypes, shapes that match the
// byte ranges, ranges inside the file that do not overlap. `bytes` is the
// start of the file (at least the header); `file_size` the whole size.
// Pure: no I/O, no torch.
runtime::Result<SafeTensorsHeader, std::string> parse_safetensors_header(std::string_view bytes, uint64_t file_size);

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
