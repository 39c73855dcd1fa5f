#pragma once
// Reads the model files the tokenizers and configurations come from.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace transformers::detail {

// The whole file, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace transformers::detail
