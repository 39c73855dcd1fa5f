#pragma once
// The model files carried inside the executable, looked up as a directory tree
// "<language directory>/<file name>".
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace voxguess::embedded {

struct File {
  std::string_view path;  // "english/unigrams.json.br"
  std::span<const std::byte> bytes;
};

enum class Lookup { File, Directory, Missing };

// Every embedded file, in path order.
std::span<const File> files();
// What a path names: a file, a directory (a prefix of file paths), or nothing.
Lookup kind_of(std::string_view path);
std::optional<File> get_file(std::string_view path);

}  // namespace voxguess::embedded
