/*
 * Serves files from a table of embedded Brotli-compressed files. `find` looks up an entry by exact
 * path. `decompress` accepts the output only if it matches the entry's recorded size. `serve`
 * first normalizes the request path. It then tries the exact file, then the path plus ".html",
 * then "/index.html", and marks `fell_back` once the exact path has missed. `mime_type_for` picks
 * the content type from the served file's own extension, ignoring case.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace lexiconhaven::shell {

namespace {

std::optional<std::string> decompress(const embed_assets::EmbeddedFile& file) {
  // One spare byte proves the stream is not longer than recorded.
  std::string out(file.original_size + 1, '\0');
  // The size is passed in and out: in, it is the buffer's capacity, and out, it is the number of
  // bytes decoded. With original_size 10 the buffer holds 11. A stream that decodes to 9 bytes
  // succeeds with size 9, which is not 10, so it is refused.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.original_size)
    return std::nullopt;
  // This drops the spare byte, which is never filled on success.
  out.resize(size);
  return out;
}

}  // namespace

const embed_assets::EmbeddedFile* Assets::find(std::string_view path) const {
  // This is a linear scan, so the first entry with an equal path wins. The result points into
  // `files_`, or is nullptr when nothing matches.
  for (const auto& f : files_)
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<std::string> Assets::read(std::string_view path) const {
  const auto* f = find(path);
  if (!f) return std::nullopt;
  return decompress(*f);
}

std::optional<ServedAsset> Assets::serve(std::string_view request) const {
  // Example: "" becomes "/", then "/index.html". "about" becomes "/about". "/docs/" becomes
  // "/docs/index.html".
  std::string path(request.empty() ? "/" : request);
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() == '/') path += "index.html";

  // This is true whenever the exact path missed, even if the ".html" variant is then found.
  bool fell_back = false;
  const auto* f = find(path);
  if (!f) {
    fell_back = true;
    f = find(path + ".html");
    // Example: "/about" tries "/about.html" and then "/index.html".
    if (!f) f = find("/index.html");
  }
  if (!f) return std::nullopt;
  auto bytes = decompress(*f);
  // A corrupt file yields nothing, and no other fallback is tried.
  if (!bytes) return std::nullopt;
  ServedAsset served;
  // The type comes from the file actually served. A missed "/assets/missing.js" served as
  // "/index.html" is therefore "text/html".
  served.path = std::string(f->path);
  served.bytes = std::move(*bytes);
  served.mime_type = mime_type_for(served.path);
  served.fell_back = fell_back;
  return served;
}

std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
  }};
  // Only the last path segment is examined, so a dot in a folder name ("/dir.d/file") gives no
  // extension.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot (".keep") is a hidden name, not an extension, so it falls through to
  // octet-stream.
  if (dot != std::string_view::npos && dot != 0) {
    std::string ext(name.substr(dot));
    // Example: ".JS" becomes ".js" and matches "text/javascript".
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : kTypes)
      if (ext == suffix) return std::string(type);
    if (ext == ".wasm") return "application/wasm";
  }
  return "application/octet-stream";
}

}  // namespace lexiconhaven::shell
