#pragma once
// Writes a model.safetensors of random weights for a list of tensor shapes
// (or a BART-like configuration), one tensor at a time (a real-size model
// never sits in memory whole).
#include <ATen/ATen.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "models/bart_like.hpp"

namespace transformers::testing {

// Norm weights are ones, everything else N(0, 0.05).
inline bool write_random_weights(const std::vector<std::pair<std::string, std::vector<int64_t>>>& shapes,
                                 const std::string& path, uint64_t seed = 7) {
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const auto& [name, shape] : shapes) {
    uint64_t n = 4;
    for (int64_t s : shape) n *= static_cast<uint64_t>(s);
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
    offset += n;
  }
  std::string text = header.dump();
  while ((8 + text.size()) % 8 != 0) text += ' ';
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(static_cast<uint64_t>(text.size()) >> (8 * i));
  bool ok = std::fwrite(len, 1, 8, f) == 8 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  at::manual_seed(seed);
  for (const auto& [name, shape] : shapes) {
    const bool norm = name.find("norm") != std::string::npos || name.find("Norm") != std::string::npos;
    at::Tensor t;
    if (norm && name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0) t = at::ones(shape);
    else t = at::randn(shape) * 0.05;
    t = t.contiguous();
    const std::size_t bytes = static_cast<std::size_t>(t.numel()) * 4;
    ok = ok && std::fwrite(t.data_ptr(), 1, bytes, f) == bytes;
  }
  return std::fclose(f) == 0 && ok;
}

inline bool write_random_bart_like(ModelKind kind, const BartLikeConfig& c, const std::string& path, uint64_t seed = 7) {
  return write_random_weights(models::bart_like_tensor_shapes(kind, c), path, seed);
}

}  // namespace transformers::testing
