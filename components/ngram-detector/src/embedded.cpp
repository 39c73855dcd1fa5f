/*
 * Finds the model files embedded at build time by path: get_file binary-searches the generated
 * table, which must stay sorted by path, and kind_of falls back to a prefix scan to recognise
 * directories.
 */
#include "voxguess/embedded.hpp"

#include <algorithm>
#include <string>

namespace voxguess::embedded {
namespace generated {
// Defined in the build-generated embedded_models.cpp, sorted by path.
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace generated

std::span<const File> files() { return {generated::kFiles, generated::kFileCount}; }

std::optional<File> get_file(std::string_view path) {
  auto all = files();
  auto it = std::lower_bound(all.begin(), all.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  if (it != all.end() && it->path == path) return *it;
  return std::nullopt;
}

Lookup kind_of(std::string_view path) {
  if (get_file(path)) return Lookup::File;
  std::string prefix(path);
  // "english" becomes "english/", which "english/unigrams.json.br" starts with, so it is a
  // directory.
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  for (const File& f : files())
    if (prefix.empty() || f.path.starts_with(prefix)) return Lookup::Directory;
  return Lookup::Missing;
}

}  // namespace voxguess::embedded
