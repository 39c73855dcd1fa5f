#pragma once
// One file of a folder compiled into the executable by the embed_assets tool,
// stored brotli-compressed.
#include <cstddef>
#include <span>
#include <string_view>

namespace embed_assets {

struct EmbeddedFile {
  std::string_view path;          // "/index.html": "/" + the path inside the folder
  const unsigned char* data;      // brotli stream
  std::size_t size;               // bytes of the brotli stream
  std::size_t original_size;      // bytes once decompressed
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

}  // namespace embed_assets
