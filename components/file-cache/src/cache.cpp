/*
 * Resolves a resource to a local file. For remote names it finds or downloads a cached copy keyed
 * by the hash of the URL and of the server's ETag. fetchstash_with_options dispatches on the
 * "http" prefix. For remote resources, fetch_remote_resource reuses an existing version (any, if
 * offline; a fresh one otherwise). Failing that, it asks for the ETag with retries, takes a
 * per-version flock, and calls download_resource, which streams into a temporary file, flushes it,
 * writes the record, then renames. Local files are checked and, like downloads, can be unpacked
 * under a lock into a derived directory. The lock files beside each output serialise processes
 * sharing one root.
 */
#include "fetchstash/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <tuple>

#include "fetchstash/archives.hpp"
#include "fetchstash/utils.hpp"
#include "files.hpp"
#include "http_client.hpp"

namespace fetchstash {

namespace fs = std::filesystem;
using runtime::err;
using runtime::Result;

namespace {

// Reads errno at the moment of the call, so it must come before anything else that can change
// errno.
Error errno_error(const char* what) { return Error::io_error({errno, std::generic_category()}, what); }

// An exclusive flock on a lock file; closing the file releases it.
class FileLock {
 public:
  // Blocks until the exclusive lock is held, retrying calls interrupted by a signal. Any other
  // failure closes the descriptor before returning.
  static Result<FileLock, Error> acquire(const fs::path& path) {
    auto opened = files::open_private(path, "opening lock file");
    if (!opened) return err(std::move(opened).error());
    int fd = *opened;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      Error e = errno_error("locking");
      ::close(fd);
      return err(std::move(e));
    }
    return FileLock(fd);
  }
  // The moved-from lock is left at -1, so only one destructor closes the descriptor. Assignment is
  // deleted.
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  // Closing releases the flock, which is how error paths that return early drop the lock.
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // fd_ is cleared first so the destructor cannot close again. errno is saved before close can
  // overwrite it.
  Result<void, Error> unlock() {
    int fd = fd_;
    fd_ = -1;
    int rc = ::flock(fd, LOCK_UN);
    int e = errno;
    ::close(fd);
    if (rc != 0) return err(Error::io_error({e, std::generic_category()}, "unlocking"));
    return {};
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Decided by the first four characters alone, case-sensitively. Anything that then fails URL
// parsing comes back as InvalidUrl.
bool is_remote(const std::string& resource) {
  return resource.size() >= 4 && resource.compare(0, 4, "http") == 0;
}

}  // namespace

CacheBuilder Cache::builder() { return CacheBuilder(); }

// The root is the configured directory, else a non-empty FETCHSTASH_ROOT, else the system temp
// directory (or "/tmp") joined with "cache/".
Result<Cache, Error> CacheBuilder::build() const {
  Cache c;
  if (dir_) {
    c.dir_ = *dir_;
  } else if (const char* env = std::getenv(kRootEnvVar); env && *env) {
    c.dir_ = env;
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    c.dir_ = tmp / "cache/";
  }
  // The client is created before any directory, so a client failure leaves nothing on disk.
  auto client = HttpClient::create(idle_timeout_);
  if (!client) return err(std::move(client).error());
  c.http_client_ = std::move(client).value();
  if (auto r = files::make_dirs(c.dir_); !r) return err(std::move(r).error());
  c.max_retries_ = max_retries_;
  c.max_backoff_ = max_backoff_;
  c.freshness_lifetime_ = freshness_lifetime_;
  c.offline_ = offline_;
  c.progress_bar_ = progress_bar_;
  c.file_ops_ = file_ops_;
  // A zero or negative timeout becomes 1s.
  c.idle_timeout_ = std::max(idle_timeout_, std::chrono::seconds(1));
  return c;
}

// std::filesystem join rules apply: an absolute subdir replaces the root.
fs::path Cache::key_dir(const std::optional<std::string>& subdir) const {
  return subdir ? dir_ / *subdir : dir_;
}

// The name is the 64-hex-digit hash of the resource. With an ETag it adds "." and the ETag's hash,
// 129 characters in all; a suffix is appended last.
fs::path Cache::resource_to_filepath(const std::string& resource, const std::optional<std::string>& etag,
                                     const std::optional<std::string>& subdir,
                                     const std::optional<std::string>& suffix) const {
  std::string name = hash_str(resource);
  if (etag) name += "." + hash_str(*etag);
  if (suffix) name += *suffix;
  return key_dir(subdir) / name;
}

std::vector<Meta> Cache::find_existing(const std::string& resource,
                                       const std::optional<std::string>& subdir) const {
  std::vector<Meta> found;
  // A record without an ETag is named "<hash>.meta", which is 69 characters. That is one short of
  // the 70 required by prefix plus suffix, so such records are never listed.
  const std::string prefix = hash_str(resource) + ".";
  const std::string suffix = ".meta";
  std::error_code ec;
  fs::path dir = key_dir(subdir);
  // Plain listing, so characters such as "[" or "*" in the path mean nothing special.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end;
  // A missing directory, or one that cannot be listed, yields an empty list rather than an error.
  // An error partway through keeps what was found so far.
  if (ec) return found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    // Unreadable or malformed records are skipped silently.
    auto meta = Meta::from_path(dir / name);
    if (meta) found.push_back(std::move(meta).value());
  }
  // Newest creation_time first; ties keep listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Meta& a, const Meta& b) { return a.creation_time > b.creation_time; });
  return found;
}

std::uint32_t Cache::get_retry_delay(std::uint32_t retries) const {
  // 1000 * 2^(n-1) plus up to 999 ms of jitter, saturating instead of
  // wrapping so that late retries never get a short delay.
  std::uint32_t n = retries == 0 ? 1 : retries;
  // Worked values: retries=1 gives 1000 to 1999 ms and retries=3 gives 4000 to 4999 ms. retries=4
  // gives 8000 or more, which the default cap of 5000 cuts to 5000. A retries value of 0 is
  // treated as 1.
  std::uint64_t base = n - 1 >= 40 ? UINT64_MAX : 1000ull << (n - 1);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> jitter(0, 999);
  std::uint64_t sum = base >= UINT64_MAX - 1000 ? UINT64_MAX : base + jitter(rng);
  if (sum >= max_backoff_) return max_backoff_;
  return static_cast<std::uint32_t>(sum);
}

namespace {

template <class Attempt>
auto with_retries(const Cache& cache, Attempt attempt) -> decltype(attempt()) {
  std::uint32_t retries = 0;
  for (;;) {
    auto r = attempt();
    if (r.ok()) return r;
    if (retries >= cache.max_retries()) return r;
    if (!r.error().is_retriable()) return r;
    ++retries;
    std::this_thread::sleep_for(std::chrono::milliseconds(cache.get_retry_delay(retries)));
  }
}

}  // namespace

Result<std::optional<std::string>, Error> Cache::get_etag(const std::string& url) const {
  // A missing ETag comes back as nullopt, which later gives a file name with no ETag part.
  auto r = http_client_->get_headers(url);
  if (!r) return err(std::move(r).error());
  return r->etag;
}

Result<Meta, Error> Cache::download_resource(const std::string& resource, const fs::path& path,
                                             const std::optional<std::string>& etag) const {
  auto url = HttpClient::parse_url(resource);
  if (!url) return err(Error::invalid_url(resource));

  fs::path dir = path.parent_path();
  fs::path tmp;
  int fd = -1;
  std::optional<DownloadWrapper> writer;

  // Runs only once a response begins, so a request that fails earlier creates no temporary file.
  // The temporary file is created in the destination's directory, ready for the final rename.
  HttpClient::StartFn on_start = [&](const HttpResponse& response) -> Result<void, Error> {
    auto created = files::create_temporary(dir, path.filename().string());
    if (!created) return err(std::move(created).error());
    std::tie(fd, tmp) = std::move(created).value();
    if (progress_bar_) {
      writer.emplace(wrap_download(*progress_bar_, resource, response.content_length, fd));
    } else {
      writer.emplace(nullptr, fd);
    }
    return {};
  };
  // Relies on on_start having run, since writer is set only there.
  HttpClient::ChunkFn on_chunk = [&](const char* data, std::size_t n) { return writer->write(data, n); };

  // Closes and unlinks the temporary file if one was made; an error before the response leaves
  // both untouched.
  auto fail = [&](Error e) -> Result<Meta, Error> {
    if (fd >= 0) ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return err(std::move(e));
  };

  auto r = http_client_->get_streaming(*url, on_start, on_chunk);
  if (!r) return fail(std::move(r).error());
  writer->finish();
  // On the disk before it gets its final name: after a crash a file under
  // that name is whole.
  if (auto synced = files::sync_file(fd, ops(), "flushing download"); !synced) return fail(std::move(synced).error());
  // fd is cleared before closing so that fail cannot close it a second time.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(errno_error("closing temporary file"));

  Meta meta = Meta::new_(resource, path, etag, freshness_lifetime_);
  // The record is placed before the data file, so a crash in between leaves a record without its
  // file, which fetch_remote_resource discards.
  if (auto w = meta.to_file(ops()); !w) return fail(std::move(w).error());
  if (auto moved = files::rename_durably(tmp, path, ops(), "moving download into place"); !moved) {
    return fail(std::move(moved).error());
  }
  return meta;
}

Result<Meta, Error> Cache::fetch_remote_resource(const std::string& resource,
                                                 const std::optional<std::string>& subdir) const {
  auto url = HttpClient::parse_url(resource);
  if (!url) return err(Error::invalid_url(resource));
  if (auto r = files::make_dirs(key_dir(subdir)); !r) return err(std::move(r).error());
  files::tighten_below(dir_, key_dir(subdir));

  std::vector<Meta> versions = find_existing(resource, subdir);
  // A crash between the record's rename and the file's leaves a record whose
  // file is missing: no hit, as if the version had never been fetched.
  std::erase_if(versions, [](const Meta& m) {
    std::error_code ec;
    return !fs::is_regular_file(m.resource_path, ec);
  });
  // Offline mode ignores freshness and returns the newest version that still has its file.
  if (offline_) {
    if (versions.empty()) return err(Error::no_cached_versions(resource));
    return versions.front();
  }
  // A fresh newest version is returned without touching the network.
  if (!versions.empty() && versions.front().is_fresh(freshness_lifetime_)) return versions.front();

  auto etag = with_retries(*this, [&] { return get_etag(*url); });
  if (!etag) return err(std::move(etag).error());

  // The path depends on the ETag, so an unchanged ETag maps to the same file and the earlier
  // download is reused.
  fs::path path = resource_to_filepath(resource, *etag, subdir, std::nullopt);
  fs::path lock_path = path;
  lock_path += ".lock";
  // Locks this one version, so concurrent fetches of it wait. The waiter then finds the file
  // present and reads the record.
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return err(std::move(lock).error());
  // What an interrupted download of this version left is nobody's now.
  files::remove_stale_temporaries(path.parent_path(), path.filename().string());

  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (auto u = lock->unlock(); !u) return err(std::move(u).error());
    return Meta::from_cache(path);
  }

  auto meta = with_retries(*this, [&] { return download_resource(resource, path, *etag); });
  if (!meta) return meta;  // the lock goes with the file descriptor
  if (auto u = lock->unlock(); !u) return err(std::move(u).error());
  return meta;
}

// The format comes from the resource name, not from the archive's path. Unpacking happens only
// when the target is absent, so concurrent callers unpack once.
Result<fs::path, Error> Cache::extract(const std::string& resource, const fs::path& archive,
                                       const fs::path& target) const {
  if (auto r = files::make_dirs(target.parent_path()); !r) return err(std::move(r).error());
  fs::path lock_path = target;
  lock_path += ".lock";
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return err(std::move(lock).error());
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    auto format = parse_from_extension(resource);
    if (!format) return err(std::move(format).error());
    if (auto x = extract_archive(archive, target, *format); !x) return err(std::move(x).error());
  }
  if (auto u = lock->unlock(); !u) return err(std::move(u).error());
  return target;
}

Result<fs::path, Error> Cache::fetchstash_with_options(const std::string& resource,
                                                       const Options& options) const {
  if (is_remote(resource)) {
    auto meta = fetch_remote_resource(resource, options.subdir);
    if (!meta) return err(std::move(meta).error());
    // Without extraction, the cached file itself is the result.
    if (!options.extract) return meta->resource_path;
    return extract(resource, meta->resource_path, meta->get_extraction_path());
  }

  fs::path local(resource);
  std::error_code ec;
  // A directory or missing path gives ResourceNotFound.
  if (!fs::is_regular_file(local, ec)) return err(Error::resource_not_found(resource));
  if (!options.extract) return local;

  struct stat st;
  if (::stat(local.c_str(), &st) != 0) return err(errno_error("reading archive status"));
  // The directory name includes the hash of the file's modification second. A file changed in a
  // later second unpacks to a new directory; changes within the same second share one.
  std::string name = hash_str(resource) + "." + hash_str(std::to_string(st.st_mtim.tv_sec)) + "-extracted";
  return extract(resource, local, key_dir(options.subdir) / name);
}

}  // namespace fetchstash
