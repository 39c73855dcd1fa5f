// The header half of the safetensors reader: no torch here, so the fuzzer
// can build it alone.
#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "transformers/safetensors.hpp"

namespace transformers {
namespace {

// Far beyond any real header (a 1.3B model's is ~100 kB), small enough that
// a damaged length field cannot make us read gigabytes as JSON.
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

// One row per stored dtype: its name as written in the header, the enum value and the element size
// in bytes.
struct DTypeName {
  std::string_view name;
  DType dtype;
  std::size_t size;
};
// Serves name lookup in both directions and element sizes. Every size is nonzero, so a 0 from
// dtype_size or from the parser's lookup means the dtype is not in this table.
constexpr DTypeName kDTypes[] = {
    {"F64", DType::F64, 8}, {"F32", DType::F32, 4}, {"F16", DType::F16, 2}, {"BF16", DType::BF16, 2},
    {"I64", DType::I64, 8}, {"I32", DType::I32, 4}, {"I16", DType::I16, 2}, {"I8", DType::I8, 1},
    {"U8", DType::U8, 1},   {"BOOL", DType::Bool, 1},
};

runtime::Unexpected<std::string> fail(std::string what) { return runtime::err(std::move(what)); }

}  // namespace

// Returns "?" for a DType that is not in the table.
std::string_view dtype_name(DType d) {
  for (const auto& t : kDTypes)
    if (t.dtype == d) return t.name;
  return "?";
}

std::size_t dtype_size(DType d) {
  for (const auto& t : kDTypes)
    if (t.dtype == d) return t.size;
  return 0;
}

// index maps a name to its position in tensors, so the pointer stays valid only while that vector
// is left unchanged.
const TensorEntry* SafeTensorsHeader::find(std::string_view name) const {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &tensors[it->second];
}

// bytes bounds how much of the header can be read, and file_size bounds the tensors' byte ranges;
// the two are checked separately.
runtime::Result<SafeTensorsHeader, std::string> parse_safetensors_header(std::string_view bytes, uint64_t file_size) {
  if (file_size < 8 || bytes.size() < 8) return fail("the file is shorter than the 8-byte header length");
  uint64_t n = 0;
  // Reads the 8-byte little-endian length from byte 7 down, so byte 0 ends up least significant.
  // Example: bytes 10 01 00 00 00 00 00 00 give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  // "{}", the smallest JSON object, takes 2 bytes.
  if (n < 2) return fail("the header length " + std::to_string(n) + " is too small for a JSON object");
  if (n > kMaxHeaderBytes) return fail("the header length " + std::to_string(n) + " is implausibly large");
  // file_size is at least 8 here, so the subtraction cannot wrap.
  if (n > file_size - 8) {
    return fail("the header of " + std::to_string(n) + " bytes runs past the end of the file (" +
                std::to_string(file_size) + " bytes)");
  }
  if (bytes.size() - 8 < n) return fail("the header is truncated");
  auto text = bytes.substr(8, static_cast<std::size_t>(n));
  // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail("the header is not valid JSON");
  if (!j.is_object()) return fail("the header is not a JSON object");

  SafeTensorsHeader h;
  // Tensor offsets are relative to the data section, which starts right after the header.
  h.data_offset = 8 + n;
  // Cannot underflow, because n <= file_size - 8 was checked above.
  const uint64_t data_size = file_size - h.data_offset;
  for (auto& [key, value] : j.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) return fail("__metadata__ is not an object");
      for (auto& [mk, mv] : value.items()) {
        if (!mv.is_string()) return fail("__metadata__ value of " + mk + " is not a string");
        h.metadata[mk] = mv.get<std::string>();
      }
      continue;
    }
    const std::string where = "tensor " + key;
    if (!value.is_object()) return fail(where + ": its entry is not an object");
    TensorEntry e;
    e.name = key;
    auto dt = value.find("dtype");
    if (dt == value.end() || !dt->is_string()) return fail(where + ": no dtype");
    const std::string dname = dt->get<std::string>();
    std::size_t elem = 0;
    // The loop does not break, but the table's names are distinct, so at most one row matches.
    for (const auto& t : kDTypes) {
      if (t.name == dname) {
        e.dtype = t.dtype;
        elem = t.size;
      }
    }
    if (elem == 0) return fail(where + ": unknown dtype " + dname);
    auto sh = value.find("shape");
    if (sh == value.end() || !sh->is_array()) return fail(where + ": no shape");
    uint64_t count = 1;
    for (auto& d : *sh) {
      // is_number_unsigned rejects negative and fractional dimensions.
      if (!d.is_number_unsigned()) return fail(where + ": shape holds a value that is not a size");
      uint64_t dim = d.get<uint64_t>();
      // Each dimension must fit the int64 that torch shapes use, and the running product must not
      // overflow uint64. An empty shape leaves count at 1, which is a scalar.
      if (dim > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          __builtin_mul_overflow(count, dim, &count))
        return fail(where + ": shape is too large");
      e.shape.push_back(static_cast<int64_t>(dim));
    }
    uint64_t expected = 0;
    // Expected bytes are count * element size; e.g. [2, 3] F32 needs 6 * 4 = 24.
    if (__builtin_mul_overflow(count, static_cast<uint64_t>(elem), &expected)) return fail(where + ": shape is too large");
    auto off = value.find("data_offsets");
    if (off == value.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
        !(*off)[1].is_number_unsigned())
      return fail(where + ": data_offsets is not a pair of offsets");
    e.begin = (*off)[0].get<uint64_t>();
    e.end = (*off)[1].get<uint64_t>();
    if (e.end < e.begin) return fail(where + ": its byte range ends before it begins");
    // Together with the check above, this gives begin <= end <= data_size.
    if (e.end > data_size) {
      return fail(where + ": its byte range [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                  ") runs past the end of the file (the data section has " + std::to_string(data_size) + " bytes)");
    }
    // The range must match the shape exactly; a range that is too large is rejected as well as one
    // that is too small.
    if (e.end - e.begin != expected) {
      return fail(where + ": its shape needs " + std::to_string(expected) + " bytes but its range holds " +
                  std::to_string(e.end - e.begin));
    }
    h.tensors.push_back(std::move(e));
  }
  // Sorting by begin, then end, lets the overlap check compare each tensor only with the last
  // non-empty one before it. Gaps between ranges are allowed.
  std::sort(h.tensors.begin(), h.tensors.end(), [](const TensorEntry& a, const TensorEntry& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // The index is built after the sort so that its positions refer to the sorted order.
  for (std::size_t i = 0; i < h.tensors.size(); ++i) h.index.emplace(h.tensors[i].name, i);
  const TensorEntry* last = nullptr;
  for (const auto& t : h.tensors) {
    if (t.begin == t.end) continue;  // empty tensors take no bytes
    // Example: [0, 24) followed by [16, 32) fails, because 16 < 24.
    if (last && t.begin < last->end) return fail("tensors " + last->name + " and " + t.name + " overlap");
    last = &t;
  }
  return h;
}

}  // namespace transformers
