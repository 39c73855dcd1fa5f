/*
 * Unpacks a downloaded ZIP or gzip-compressed tar into a directory. The format is chosen from the
 * name's suffix. extract_archive makes a private temporary directory beside the target and opens
 * the archive with libarchive. unpack then streams every entry into that directory through a disk
 * writer, refusing names and hard links that leave it. Only when every entry succeeds is the
 * directory renamed to the target; on any failure it is deleted. ZIP problems surface as
 * ExtractionError, tar.gz problems as IoError.
 */
#include "fetchstash/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fetchstash/utils.hpp"

namespace fetchstash {

namespace fs = std::filesystem;
using runtime::err;
using runtime::Result;

// The suffix must match exactly and case-sensitively: "data.tar.gz" gives TarGz, but ".tgz" or
// ".ZIP" gives ExtractionError.
Result<ArchiveFormat, Error> parse_from_extension(std::string_view name) {
  if (name.size() >= 7 && name.substr(name.size() - 7) == ".tar.gz") return ArchiveFormat::TarGz;
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".zip") return ArchiveFormat::Zip;
  return err(Error::extraction_error("unsupported archive format"));
}

namespace {

// Deleters that let unique_ptr free readers and writers on every early return.
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Entry names are joined to the temporary directory only when they stay
// inside it: no absolute names and no ".." steps.
bool safe_entry_name(const char* name) {
  if (!name || !*name) return false;
  fs::path p(name);
  if (p.is_absolute()) return false;
  // The check works by path component, so "a/../b" is refused even though it stays inside. "a/..b"
  // passes, because its component is "..b", not "..".
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// A null archive maps to invalid_argument, which is how the tar path reports a refused entry name.
// An errno of zero or below becomes EIO, so the error code never reads as success.
Error io_from_archive(archive* a, const char* what) {
  if (!a) return Error::io_error(std::make_error_code(std::errc::invalid_argument), what);
  int e = archive_errno(a);
  if (e <= 0) e = EIO;
  const char* msg = archive_error_string(a);
  return Error::io_error({e, std::generic_category()},
                         std::string(what) + (msg ? std::string(": ") + msg : std::string()));
}

// Unpacks every entry of an opened reader into `dir`. `fail` turns an
// archive problem into the error the format calls for.
template <class Fail>
Result<void, Error> unpack(archive* in, const fs::path& dir, Fail fail) {
  std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
  if (!out) return err(Error::io_error(std::make_error_code(std::errc::not_enough_memory)));
  // The disk writer's own symlink and ".." guards are a second defence behind safe_entry_name.
  // ARCHIVE_EXTRACT_TIME keeps the entries' modification times.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  archive_write_disk_set_standard_lookup(out.get());
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    // Only FAILED and FATAL stop the unpack; ARCHIVE_WARN and better are accepted.
    if (r < ARCHIVE_WARN) return err(fail(in, "reading archive"));
    const char* name = archive_entry_pathname(entry);
    if (!safe_entry_name(name)) {
      return err(fail(nullptr, "entry outside the target"));
    }
    // Rewriting the name to sit under dir makes the writer place the entry in the temporary
    // directory instead of the current working directory.
    archive_entry_set_pathname(entry, (dir / name).c_str());
    // Hard-link targets are paths on disk too, so they get the same check and are rebased under
    // dir.
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!safe_entry_name(link)) {
        return err(fail(nullptr, "link outside the target"));
      }
      archive_entry_set_hardlink(entry, (dir / link).c_str());
    }
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) return err(fail(out.get(), "writing entry"));
    // A regular file is read even when its recorded size is zero; other entry types are read only
    // when they report data.
    if (archive_entry_size(entry) > 0 || archive_entry_filetype(entry) == AE_IFREG) {
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        r = archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return err(fail(in, "reading entry"));
        // The offset is passed through with each block, so the writer places the bytes where the
        // reader says they belong.
        if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN) {
          return err(fail(out.get(), "writing entry"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return err(fail(out.get(), "writing entry"));
  }
  // Closing can still perform deferred work, so a failure here fails the whole unpack.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return err(fail(out.get(), "finishing"));
  return {};
}

}  // namespace

Result<void, Error> extract_archive(const fs::path& archive_path, const fs::path& target,
                                    ArchiveFormat format) {
  fs::path parent = target.parent_path();
  fs::path tmp;
  // The name is ".tmp" plus six random characters in the target's parent, which keeps the final
  // rename on one filesystem. A collision (EEXIST) retries with a new name. Attempts 0 through 101
  // are tried, 102 in all, before giving up.
  for (int attempt = 0;; ++attempt) {
    tmp = parent / (".tmp" + utils::random_suffix());
    if (::mkdir(tmp.c_str(), 0700) == 0) {
      // For this user alone whatever the umask, as the rest of the tree.
      if (::chmod(tmp.c_str(), 0700) != 0) {
        int e = errno;
        ::rmdir(tmp.c_str());
        return err(Error::io_error({e, std::generic_category()}, "creating extraction directory"));
      }
      break;
    }
    if (errno != EEXIST || attempt > 100) {
      return err(Error::io_error({errno, std::generic_category()}, "creating extraction directory"));
    }
  }
  // Removes the temporary directory and anything unpacked into it, ignoring errors.
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };

  // Open the file ourselves first so a missing archive is an I/O error for both formats.
  int probe = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    int e = errno;
    cleanup();
    return err(Error::io_error({e, std::generic_category()}, "opening archive"));
  }
  ::close(probe);

  std::unique_ptr<archive, ReaderFree> in(archive_read_new());
  Result<void, Error> result;
  // For ZIP, the error carries libarchive's message, or the step name when there is none.
  if (format == ArchiveFormat::Zip) {
    archive_read_support_format_zip(in.get());
    archive_read_support_filter_none(in.get());
    auto fail = [](archive* a, const char* what) {
      const char* msg = a ? archive_error_string(a) : nullptr;
      return Error::extraction_error(msg ? msg : what);
    };
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
      result = err(fail(in.get(), "opening archive"));
    } else {
      result = unpack(in.get(), tmp, fail);
    }
  } else {
    // For tar.gz, the gzip filter is stacked under the tar reader. Failures become IoError with
    // errno and the message.
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    auto fail = [](archive* a, const char* what) { return io_from_archive(a, what); };
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 32 * 1024) != ARCHIVE_OK) {
      result = err(fail(in.get(), "opening archive"));
    } else {
      result = unpack(in.get(), tmp, fail);
    }
  }
  // On failure the target is never touched; only the partial temporary tree is removed.
  if (!result) {
    cleanup();
    return result;
  }
  // Renaming a directory onto an existing non-empty directory fails under POSIX. Cache::extract
  // checks under a lock that the target is absent first.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    cleanup();
    return err(Error::io_error({e, std::generic_category()}, "moving extraction into place"));
  }
  return {};
}

}  // namespace fetchstash
