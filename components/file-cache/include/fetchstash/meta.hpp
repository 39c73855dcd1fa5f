#pragma once
// The metadata record kept beside every cached file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fetchstash/error.hpp"
#include "fetchstash/file_ops.hpp"
#include "runtime/result.hpp"

namespace fetchstash {

struct Meta {
  std::string resource;                // the URL as requested, without its user-info
  std::filesystem::path resource_path; // as formed from the root
  std::filesystem::path meta_path;
  std::optional<std::string> etag;     // as received, not hashed
  std::optional<double> expires;       // seconds since the epoch
  double creation_time = 0;            // seconds since the epoch, with fraction

  // A record made now; `lifetime` in seconds sets `expires`.
  static Meta new_(std::string resource, std::filesystem::path resource_path,
                   std::optional<std::string> etag, std::optional<std::uint64_t> lifetime);

  static std::filesystem::path meta_path_of(const std::filesystem::path& resource_path);
  std::filesystem::path get_extraction_path() const;

  // The compact JSON text of the record, keys in their fixed order.
  runtime::Result<std::string, Error> to_json() const;
  // Writes (replaces) the metadata file: a temporary beside it, flushed,
  // then renamed over it, and the folder flushed.
  runtime::Result<void, Error> to_file(const FileOps& ops = FileOps::system()) const;

  static runtime::Result<Meta, Error> from_cache(const std::filesystem::path& resource_path);
  static runtime::Result<Meta, Error> from_path(const std::filesystem::path& meta_path);
  // Parses a metadata text; `meta_path` only names the file in messages.
  static runtime::Result<Meta, Error> from_json(const std::string& text,
                                                const std::filesystem::path& meta_path);

  bool is_fresh(std::optional<std::uint64_t> lifetime) const;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// Seconds since 1970-01-01 00:00 UTC with the fraction of a second.
double now_seconds();

}  // namespace fetchstash
