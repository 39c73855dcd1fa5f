/*
 * Maps a safetensors weights file read-only, parses its header, and hands out tensors that point
 * straight into the mapping; it also writes files in the same format. open() maps the file, closes
 * the descriptor and passes the bytes to parse_safetensors_header, and the SafeTensors it builds
 * owns a shared Mapping. get() wraps mapped bytes with from_blob and puts a copy of that shared
 * Mapping in each tensor's deleter, so the region is unmapped only after the SafeTensors and every
 * view are gone. get_float and get_float_any check name, shape and dtype, then convert to 32-bit
 * floats on top of get. write_safetensors builds the JSON header, then writes length, header and
 * data to a temporary file that it renames over the target.
 */
#include "files/safetensors_file.hpp"

#include <ATen/ATen.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "files/scalar_type.hpp"

namespace transformers {

// Owns the mmap region. base stays null for an empty file, so the destructor unmaps nothing then.
// Because SafeTensors and the tensor deleters share it, the region lives until the last holder
// goes.
struct SafeTensors::Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (base) ::munmap(base, size);
  }
};

namespace {

using detail::scalar_type;

// The reverse of scalar_type: it tries each of the ten DType values and returns the one that maps
// to s. A torch type that none of them maps to, such as a complex type, gives nullopt, which
// write_safetensors reports as an error.
std::optional<DType> dtype_of(at::ScalarType s) {
  for (DType d : {DType::F64, DType::F32, DType::F16, DType::BF16, DType::I64, DType::I32, DType::I16, DType::I8,
                  DType::U8, DType::Bool}) {
    if (scalar_type(d) == s) return d;
  }
  return std::nullopt;
}

// Formats a shape for error messages, e.g. {2, 3} as "[2, 3]"; an empty shape gives "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Reads errno when it is called, so it describes the most recent failing system call.
std::string errno_text() { return std::strerror(errno); }

}  // namespace

SafeTensors::SafeTensors(std::string path, std::shared_ptr<Mapping> mapping, SafeTensorsHeader header)
    : path_(std::move(path)), mapping_(std::move(mapping)), header_(std::move(header)) {}

SafeTensors::~SafeTensors() = default;

runtime::Result<std::shared_ptr<const SafeTensors>, std::string> SafeTensors::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return runtime::err("cannot open the weights file " + path + ": " + errno_text());
  struct stat st {};
  // S_ISREG rejects directories, pipes and devices, whose fstat size does not describe mappable
  // content. On every failure path the descriptor is closed before returning.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return runtime::err("the weights file " + path + " is not a regular file");
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(st.st_size);
  // mmap with length zero fails, so an empty file is not mapped and base stays null; the parser
  // then rejects the empty view as shorter than 8 bytes.
  if (mapping->size > 0) {
    void* p = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      return runtime::err("cannot map the weights file " + path + ": " + errno_text());
    }
    mapping->base = p;
  }
  ::close(fd);  // the mapping stays valid
  std::string_view bytes(static_cast<const char*>(mapping->base), mapping->size);
  // The file size is passed both as the view's length and as file_size, which bounds the tensors'
  // byte ranges.
  auto header = parse_safetensors_header(bytes, mapping->size);
  if (!header) return runtime::err("the weights file " + path + " is damaged: " + header.error());
  // new is used rather than make_shared because the constructor is private.
  return std::shared_ptr<const SafeTensors>(new SafeTensors(path, std::move(mapping), std::move(*header)));
}

runtime::Result<at::Tensor, std::string> SafeTensors::get(std::string_view name) const {
  const TensorEntry* e = header_.find(name);
  if (!e) return runtime::err("the weights file " + path_ + " has no tensor " + std::string(name));
  // The parser has already checked end <= file size - data_offset, so these bytes lie within the
  // mapping.
  auto* data = static_cast<char*>(mapping_->base) + header_.data_offset + e->begin;
  auto options = at::TensorOptions().dtype(scalar_type(e->dtype)).device(at::kCPU);
  // An empty tensor (begin == end, e.g. shape [0]) gets its own allocation rather than a view of
  // the mapping.
  if (e->begin == e->end) return at::empty(e->shape, options);
  // The mapping is read-only: no kernel may write into these views. The
  // deleter holds the mapping until the last view goes.
  auto keep = mapping_;
  // The deleter does nothing itself; its captured copy of mapping_ keeps the region mapped for as
  // long as the tensor's storage lives.
  at::Tensor t = at::from_blob(data, e->shape, [keep](void*) {}, options);
  // mmap returns a page-aligned base, so alignment depends only on data_offset + begin. Example: a
  // 101-byte header puts the data at offset 109, and an F32 tensor at begin 0 sits at 109 % 4 = 1,
  // so it is cloned into an aligned allocation.
  if (reinterpret_cast<uintptr_t>(data) % dtype_size(e->dtype) != 0) t = t.clone();
  return t;
}

runtime::Result<at::Tensor, std::string> SafeTensors::get_float(std::string_view name,
                                                                const std::vector<int64_t>& shape) const {
  const TensorEntry* e = header_.find(name);
  if (!e) return runtime::err("the weights file " + path_ + " has no tensor " + std::string(name));
  // Shape and dtype are checked before any data is touched, so the error names the actual
  // mismatch.
  if (e->shape != shape) {
    return runtime::err("the weights file " + path_ + " holds tensor " + std::string(name) + " with shape " +
                        shape_text(e->shape) + ", expected " + shape_text(shape));
  }
  switch (e->dtype) {
    case DType::F32: case DType::F16: case DType::BF16: case DType::F64: break;
    default:
      return runtime::err("the weights file " + path_ + " holds tensor " + std::string(name) + " as " +
                          std::string(dtype_name(e->dtype)) + ", not as floating point");
  }
  auto t = get(name);
  if (!t) return t;
  // to(kFloat) builds a new tensor with its own memory, so a converted tensor holds no reference
  // to the mapping.
  if (e->dtype != DType::F32) return t->to(at::kFloat);
  return t;
}

runtime::Result<at::Tensor, std::string> SafeTensors::get_float_any(const std::vector<std::string>& names,
                                                                    const std::vector<int64_t>& shape) const {
  for (const auto& n : names) {
    // Only presence decides which name is used. If the first present name has the wrong shape or
    // dtype, that is an error; the next name is not tried.
    if (contains(n)) return get_float(n, shape);
  }
  std::string list;
  // Joins every name with " or ", e.g. "a or b".
  for (const auto& n : names) list += (list.empty() ? "" : " or ") + n;
  return runtime::err("the weights file " + path_ + " has no tensor " + list);
}

runtime::Result<void, std::string> write_safetensors(const std::string& path,
                                                     const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                                                     const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  // Metadata goes under the reserved "__metadata__" key, and only when there is some, which is why
  // no tensor may take that name.
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::vector<at::Tensor> data;
  uint64_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    if (name == "__metadata__") return runtime::err(std::string("a tensor may not be named __metadata__"));
    auto dt = dtype_of(tensor.scalar_type());
    if (!dt) return runtime::err("tensor " + name + " has a dtype that the format cannot hold");
    // A contiguous CPU copy makes data_ptr cover exactly numel * element size bytes in row order,
    // matching the recorded range.
    at::Tensor t = tensor.to(at::kCPU).contiguous();
    // Offsets run back to back from 0, relative to the data section. Example: a 2x3 F32 tensor and
    // then a [4] F16 tensor get [0, 24) and [24, 32).
    uint64_t bytes = static_cast<uint64_t>(t.numel()) * dtype_size(*dt);
    std::vector<int64_t> shape(t.sizes().begin(), t.sizes().end());
    header[name] = {{"dtype", std::string(dtype_name(*dt))}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    data.push_back(std::move(t));
  }
  std::string text = header.dump();
  // Pad so that the data starts 8-byte aligned, as the format's writers do.
  while ((8 + text.size()) % 8 != 0) text += ' ';
  std::string tmp = path + ".partial";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return runtime::err("cannot write " + tmp + ": " + errno_text());
  bool ok = true;
  unsigned char len[8];
  uint64_t n = text.size();
  // Stores the header length as a little-endian 64-bit value, low byte first.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  ok = ok && std::fwrite(len, 1, 8, f) == 8;
  ok = ok && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  for (const auto& t : data) {
    std::size_t bytes = static_cast<std::size_t>(t.numel()) * t.element_size();
    // Zero-byte tensors write nothing.
    if (bytes) ok = ok && std::fwrite(t.data_ptr(), 1, bytes, f) == bytes;
  }
  // fclose runs even after a failed write so that the handle is released, and a failure to flush
  // buffered data also counts as a failure.
  ok = (std::fclose(f) == 0) && ok;
  // The rename happens only after every step has succeeded, so the target path is never left
  // holding a partial file; on failure the temporary file is removed.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return runtime::err("cannot write " + path + ": " + errno_text());
  }
  return {};
}

}  // namespace transformers
