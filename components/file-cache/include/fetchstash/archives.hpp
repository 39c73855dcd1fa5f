#pragma once
// Unpacking of fetched ZIP and gzip-compressed tar archives.
#include <filesystem>
#include <string_view>

#include "fetchstash/error.hpp"
#include "runtime/result.hpp"

namespace fetchstash {

enum class ArchiveFormat { TarGz = 0, Zip = 1 };

runtime::Result<ArchiveFormat, Error> parse_from_extension(std::string_view name);

// Unpacks into a temporary directory beside `target`, then renames it to
// `target`. Entries that would land outside the target are refused.
runtime::Result<void, Error> extract_archive(const std::filesystem::path& archive,
                                             const std::filesystem::path& target,
                                             ArchiveFormat format);

}  // namespace fetchstash
