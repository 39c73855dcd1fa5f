#pragma once
// The cache tree's file handling: folders and files for this user alone,
// temporary files named after the file they become, durable renames, and
// the removal of temporaries that nobody writes any more.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>

#include "fetchstash/error.hpp"
#include "fetchstash/file_ops.hpp"
#include "runtime/result.hpp"

namespace fetchstash::files {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// Creates `dir` and its missing parents, each 0700 whatever the umask.
runtime::Result<void, Error> make_dirs(const std::filesystem::path& dir);

// Narrows the folders from below `root` down to `dir` that this user owns
// to 0700 (caches made before the tree was private).
void tighten_below(const std::filesystem::path& root, const std::filesystem::path& dir);

// Opens `path` for reading and writing, creating it 0600 when missing.
runtime::Result<int, Error> open_private(const std::filesystem::path& path, const char* what);

// A new file in `dir` that is to become `dir/target`: ".tmp", six random
// characters, "-" and the target's name; 0600 whatever the umask.
runtime::Result<std::pair<int, std::filesystem::path>, Error> create_temporary(const std::filesystem::path& dir,
                                                                               const std::string& target);

// Flushes the file's data to the disk.
runtime::Result<void, Error> sync_file(int fd, const FileOps& ops, const char* what);

// Renames `from` to `to`, then flushes their folder so the new name itself
// survives a crash.
runtime::Result<void, Error> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const FileOps& ops, const char* what);

// Removes the temporaries in `dir` that nobody can still be writing: those
// of `name` (the caller holds its lock), those of other files whose lock is
// free, and unnamed ones of older versions of this cache not touched for a day.
void remove_stale_temporaries(const std::filesystem::path& dir, const std::string& name);

}  // namespace fetchstash::files
