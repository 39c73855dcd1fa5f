#pragma once
// fetchstash: turns a resource (a local path or an http(s) URL) into a local
// file, downloading remote files into a cache tree keyed by URL and ETag.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetchstash/error.hpp"
#include "fetchstash/file_ops.hpp"
#include "fetchstash/meta.hpp"
#include "fetchstash/progress_bar.hpp"
#include "runtime/result.hpp"

namespace fetchstash {

// The builder's fallback root when no directory is configured.
inline constexpr const char* kRootEnvVar = "FETCHSTASH_ROOT";

// How long a request may go without receiving a byte before it fails as
// timed out (and so is retried). Long enough for a slow hub to start an
// answer or a congested link to recover; a retry starts the file again.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{30};

// Per-resolution options. Default: no key, no extraction.
struct Options {
  std::optional<std::string> subdir;  // the resource key (a subdirectory of the root)
  bool extract = false;               // unpack the fetched archive

  static Options with_subdir(std::string key) {
    Options o;
    o.subdir = std::move(key);
    return o;
  }
};

class HttpClient;
class CacheBuilder;

class Cache {
 public:
  static CacheBuilder builder();

  // Local path or cached file for `resource`. Blocks the calling thread.
  runtime::Result<std::filesystem::path, Error> fetchstash_with_options(
      const std::string& resource, const Options& options) const;

  runtime::Result<Meta, Error> fetch_remote_resource(const std::string& resource,
                                                     const std::optional<std::string>& subdir) const;

  // One download attempt into `path` (through a temporary file).
  runtime::Result<Meta, Error> download_resource(const std::string& resource,
                                                 const std::filesystem::path& path,
                                                 const std::optional<std::string>& etag) const;

  // Milliseconds to sleep before retry number `retries` (1-based).
  std::uint32_t get_retry_delay(std::uint32_t retries) const;

  // Cached versions of `resource` that carry an ETag, newest first.
  std::vector<Meta> find_existing(const std::string& resource,
                                  const std::optional<std::string>& subdir) const;

  std::filesystem::path resource_to_filepath(const std::string& resource,
                                             const std::optional<std::string>& etag,
                                             const std::optional<std::string>& subdir,
                                             const std::optional<std::string>& suffix) const;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint32_t max_retries() const { return max_retries_; }
  std::uint32_t max_backoff() const { return max_backoff_; }
  std::optional<std::uint64_t> freshness_lifetime() const { return freshness_lifetime_; }
  bool offline() const { return offline_; }
  std::optional<ProgressBar> progress_bar() const { return progress_bar_; }
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }
  const FileOps& ops() const { return file_ops_ ? *file_ops_ : FileOps::system(); }

 private:
  friend class CacheBuilder;
  Cache() = default;

  runtime::Result<std::optional<std::string>, Error> get_etag(const std::string& url) const;
  std::filesystem::path key_dir(const std::optional<std::string>& subdir) const;
  runtime::Result<std::filesystem::path, Error> extract(const std::string& resource,
                                                        const std::filesystem::path& archive,
                                                        const std::filesystem::path& target) const;

  std::filesystem::path dir_;
  std::shared_ptr<HttpClient> http_client_;
  std::uint32_t max_retries_ = 3;
  std::uint32_t max_backoff_ = 5000;
  std::optional<std::uint64_t> freshness_lifetime_;
  bool offline_ = false;
  std::optional<ProgressBar> progress_bar_ = ProgressBar::Full;
  std::chrono::seconds idle_timeout_ = kDefaultIdleTimeout;
  std::shared_ptr<const FileOps> file_ops_;
};

class CacheBuilder {
 public:
  CacheBuilder& dir(std::filesystem::path dir) {
    dir_ = std::move(dir);
    return *this;
  }
  CacheBuilder& max_retries(std::uint32_t n) {
    max_retries_ = n;
    return *this;
  }
  CacheBuilder& max_backoff(std::uint32_t ms) {
    max_backoff_ = ms;
    return *this;
  }
  CacheBuilder& freshness_lifetime(std::optional<std::uint64_t> seconds) {
    freshness_lifetime_ = seconds;
    return *this;
  }
  CacheBuilder& offline(bool on) {
    offline_ = on;
    return *this;
  }
  CacheBuilder& progress_bar(std::optional<ProgressBar> bar) {
    progress_bar_ = bar;
    return *this;
  }
  // At least one second; a shorter value counts as one.
  CacheBuilder& idle_timeout(std::chrono::seconds t) {
    idle_timeout_ = t;
    return *this;
  }

  // The flushes and renames that put files in place (the system's by default).
  CacheBuilder& file_ops(std::shared_ptr<const FileOps> ops) {
    file_ops_ = std::move(ops);
    return *this;
  }

  // Builds the HTTP client and creates the root directory (0700 when it is new).
  runtime::Result<Cache, Error> build() const;

 private:
  std::optional<std::filesystem::path> dir_;
  std::uint32_t max_retries_ = 3;
  std::uint32_t max_backoff_ = 5000;
  std::optional<std::uint64_t> freshness_lifetime_;
  bool offline_ = false;
  std::optional<ProgressBar> progress_bar_ = ProgressBar::Full;
  std::chrono::seconds idle_timeout_ = kDefaultIdleTimeout;
  std::shared_ptr<const FileOps> file_ops_;
};

}  // namespace fetchstash
