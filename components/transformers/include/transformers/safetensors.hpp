#pragma once
// Model weights in the hub's "model.safetensors" format: an 8-byte
// little-endian header length, a JSON header naming every tensor's dtype,
// shape and byte range, then the raw data. Here the header's reader, which
// needs no torch; the mapped file and its tensors stay inside the library.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "transformers/dtype.hpp"

namespace transformers {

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

}  // namespace transformers
