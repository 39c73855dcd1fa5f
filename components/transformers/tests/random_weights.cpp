/*
 * Writes a safetensors file of random F32 weights for a model family's configuration.
 * write_random_model looks the family up, reads the config text, asks for the model's tensor
 * layout, sorts the (name, shape) pairs and passes them to the local writer. The writer builds the
 * whole JSON header from the shapes alone, then generates each tensor with a fixed seed and writes
 * it at once, so only one tensor is in memory at a time. Failures come back as text naming the
 * family, the config path or the output path.
 */
#include "transformers_testing/random_weights.hpp"

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "models/family.hpp"

namespace transformers::testing {

namespace {

// Norm weights are ones, everything else N(0, 0.05).
bool write_random_weights(const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes,
                          const std::string& path, uint64_t seed) {
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    // Starts at 4 bytes per float, then multiplies in each dimension: shape [3, 4] gives 48 bytes,
    // so the tensor gets [offset, offset + 48) and the next one starts 48 bytes later. An empty
    // shape gives 4 bytes, one scalar.
    uint64_t n = 4;
    for (int64_t s : shape) n *= static_cast<uint64_t>(s);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  // Pads with spaces until the 8 length bytes plus the header are a multiple of 8, so the data
  // starts 8-byte aligned: a 61-character header gets 3 spaces (8 + 64 = 72).
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  unsigned char len[8];
  // The length goes out little-endian, lowest byte first.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  bool ok = std::fwrite(len, 1, 8, f) == 8 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Seeding here makes the same shapes and seed give the same bytes. The data comes out in header
  // offset order only because this loop walks shapes in the same order as the header loop.
  at::manual_seed(seed);
  for (const auto& [name, shape] : shapes) {
    const bool norm = name.find("norm") != std::string::npos || name.find("Norm") != std::string::npos;
    at::Tensor t;
    // Only names that contain norm or Norm and end in ".weight" get ones; a norm bias still gets
    // random values.
    if (norm && name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) t = at::ones(shape);
    else t = at::randn(shape) * 0.05;
    t = t.contiguous();
    // numel times 4 equals the n the header loop gave this tensor, because every tensor here is
    // float.
    const std::size_t bytes = static_cast<std::size_t>(t.numel()) * 4;
    ok = ok && std::fwrite(t.data_ptr(), 1, bytes, f) == bytes;
  }
  // fclose runs even after a failed write, so the file is closed on every path except a failed
  // fopen.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

runtime::Result<void, std::string> write_random_model(std::string_view family, const std::string& config_path,
                                                      const std::string& weights_path, uint64_t seed) {
  const models::Family* f = models::find_family(family);
  if (!f) return runtime::err("no model family " + std::string(family));
  auto text = read_config_text(config_path);
  if (!text) return runtime::err(text.error());
  auto layout = models::model_layout(*f, *text);
  // The layout's error gets the config path appended so the message names the file it came from.
  if (!layout) return runtime::err(layout.error() + " (" + config_path + ")");
  // In name order, as the hub's files hold them.
  std::vector<std::pair<std::string, std::vector<int64_t>>> shapes;
  for (const auto& t : layout->tensors) shapes.push_back({t.name, t.shape});
  std::sort(shapes.begin(), shapes.end());
  if (!write_random_weights(shapes, weights_path, seed)) return runtime::err("cannot write " + weights_path);
  return {};
}

}  // namespace transformers::testing
