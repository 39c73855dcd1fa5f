#include "files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "fetchstash/utils.hpp"

namespace fetchstash {

int FileOps::fsync(int fd) const { return ::fsync(fd); }
int FileOps::rename(const char* from, const char* to) const { return ::rename(from, to); }

const FileOps& FileOps::system() {
  static const FileOps ops;
  return ops;
}

namespace files {

namespace fs = std::filesystem;
using runtime::err;
using runtime::Result;

namespace {

constexpr std::size_t kRandomChars = 6;
constexpr std::size_t kUnnamedLength = 4 + kRandomChars;  // ".tmp" and the random characters
// An unnamed temporary of an older cache that has not changed for this long
// has no writer: a live download writes at least once per idle time-out.
constexpr std::time_t kUnnamedStaleSeconds = 24 * 60 * 60;

Error errno_error(int e, std::string what) { return Error::io_error({e, std::generic_category()}, std::move(what)); }

bool random_chars(const std::string& name, std::size_t from) {
  if (name.size() < from + kRandomChars) return false;
  for (std::size_t i = from; i < from + kRandomChars; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Whether the lock of the file `name` in `dir` is free; if so, `then` runs
// while this process holds it.
template <class Then>
void if_unlocked(const fs::path& dir, const std::string& name, Then then) {
  fs::path lock = dir / (name + ".lock");
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Lock files are made before their temporaries and never removed by the
    // cache: without one, nobody is writing.
    if (errno == ENOENT) then();
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) then();
  ::close(fd);
}

// A file system that cannot flush (some network and FUSE ones) is no error:
// there is nothing more the cache could do there.
bool cannot_flush(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS; }

}  // namespace

Result<void, Error> make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(errno_error(ENOTDIR, "creating directory " + dir.string()));
  }
  if (errno != ENOENT) return err(errno_error(errno, "creating directory " + dir.string()));
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = make_dirs(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), kFolderMode) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return err(errno_error(e, "creating directory " + dir.string()));
  }
  // The umask can only have taken bits away; give the owner's back.
  if (::chmod(dir.c_str(), kFolderMode) != 0) return err(errno_error(errno, "creating directory " + dir.string()));
  return {};
}

void tighten_below(const fs::path& root, const fs::path& dir) {
  const fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return;
  fs::path p = root;
  for (const auto& part : rel) {
    if (part == "." || part.empty()) continue;
    p /= part;
    struct stat st;
    // Never through a link: only folders of the tree itself.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::chmod(p.c_str(), kFolderMode);
  }
}

Result<int, Error> open_private(const fs::path& path, const char* what) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      if (::fchmod(fd, kFileMode) != 0) {
        int e = errno;
        ::close(fd);
        return err(errno_error(e, what));
      }
      return fd;
    }
    if (errno != EEXIST) return err(errno_error(errno, what));
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Removed between the two opens: create it after all.
    if (errno != ENOENT) return err(errno_error(errno, what));
  }
}

Result<std::pair<int, fs::path>, Error> create_temporary(const fs::path& dir, const std::string& target) {
  const fs::path in = dir.empty() ? fs::path(".") : dir;
  for (int attempt = 0;; ++attempt) {
    fs::path tmp = in / (".tmp" + utils::random_suffix(kRandomChars) + "-" + target);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      if (::fchmod(fd, kFileMode) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(errno_error(e, "creating temporary file"));
      }
      return std::pair{fd, tmp};
    }
    if (errno != EEXIST || attempt > 100) return err(errno_error(errno, "creating temporary file"));
  }
}

Result<void, Error> sync_file(int fd, const FileOps& ops, const char* what) {
  while (ops.fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (cannot_flush(errno)) break;
    return err(errno_error(errno, what));
  }
  return {};
}

Result<void, Error> rename_durably(const fs::path& from, const fs::path& to, const FileOps& ops, const char* what) {
  if (ops.rename(from.c_str(), to.c_str()) != 0) return err(errno_error(errno, what));
  const fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(errno_error(errno, "flushing folder"));
  auto synced = sync_file(fd, ops, "flushing folder");
  ::close(fd);
  return synced;
}

void remove_stale_temporaries(const fs::path& dir, const std::string& name) {
  const fs::path in = dir.empty() ? fs::path(".") : dir;
  std::error_code ec;
  fs::directory_iterator it(in, ec), end;
  if (ec) return;
  const std::time_t now = std::time(nullptr);
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (file.rfind(".tmp", 0) != 0 || !random_chars(file, 4)) continue;
    const fs::path path = in / file;
    struct stat st;
    // Extraction folders are named alike; only files are ever temporaries here.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file.size() == kUnnamedLength) {
      if (now - st.st_mtime > kUnnamedStaleSeconds) ::unlink(path.c_str());
      continue;
    }
    if (file.size() <= kUnnamedLength + 1 || file[kUnnamedLength] != '-') continue;
    std::string of = file.substr(kUnnamedLength + 1);
    if (of.size() > 5 && of.compare(of.size() - 5, 5, ".meta") == 0) of.resize(of.size() - 5);
    if (of == name) {
      ::unlink(path.c_str());
    } else {
      if_unlocked(in, of, [&] { ::unlink(path.c_str()); });
    }
  }
}

}  // namespace files
}  // namespace fetchstash
