#pragma once
// The page files compiled into the executable, looked up by path and served
// decompressed.
#include <embed_assets/embedded_file.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lexiconhaven::shell {

struct ServedAsset {
  std::string path;       // the file actually served
  std::string bytes;      // decompressed content
  std::string mime_type;
  bool fell_back = false; // the requested path named no file
};

class Assets {
 public:
  explicit Assets(embed_assets::EmbeddedFiles files) : files_(files) {}

  // "/" and paths ending in "/" mean their "index.html". A path that names no
  // file is answered with path + ".html" when that exists, else with
  // "/index.html" (fell_back set). Nothing when even that is missing or a
  // stream is corrupt.
  std::optional<ServedAsset> serve(std::string_view path) const;

  // The decompressed file at exactly this path.
  std::optional<std::string> read(std::string_view path) const;

 private:
  const embed_assets::EmbeddedFile* find(std::string_view path) const;
  embed_assets::EmbeddedFiles files_;
};

std::string mime_type_for(std::string_view path);

}  // namespace lexiconhaven::shell
