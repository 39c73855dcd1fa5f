// The header reader of "model.safetensors" on any file start. The input is
// the start of the file; its first byte also says how many bytes of data
// follow beyond it (the mapped file is longer than what the reader sees).
// A header it accepts must hold what it claims, checked here afresh.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "transformers/safetensors.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "safetensors_header_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint64_t beyond = data[0] * 4096ull;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint64_t file_size = bytes.size() + beyond;
  auto header = transformers::parse_safetensors_header(bytes, file_size);
  if (!header) return 0;

  const auto& h = *header;
  if (h.data_offset < 10 || h.data_offset > file_size || h.data_offset > bytes.size()) fail("data offset outside the file");
  const uint64_t data_size = file_size - h.data_offset;
  if (h.index.size() != h.tensors.size()) fail("index and tensors differ in number");
  uint64_t last_end = 0;
  for (std::size_t i = 0; i < h.tensors.size(); ++i) {
    const auto& t = h.tensors[i];
    if (h.find(t.name) != &t) fail("the index does not find a tensor by its name");
    if (t.begin > t.end || t.end > data_size) fail("a byte range outside the data section");
    unsigned __int128 count = 1;
    for (int64_t d : t.shape) {
      if (d < 0) fail("a negative dimension");
      count *= static_cast<uint64_t>(d);
      if (count > data_size) break;
    }
    if (count * transformers::dtype_size(t.dtype) != t.end - t.begin) fail("a shape that does not fill its range");
    if (t.begin != t.end) {
      if (t.begin < last_end) fail("overlapping ranges");
      last_end = t.end;
    }
    if (i > 0 && h.tensors[i - 1].begin > t.begin) fail("tensors not in byte order");
  }
  return 0;
}
