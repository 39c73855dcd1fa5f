#include "host/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "fetchstash/utils.hpp"

namespace host::cfg {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) { return std::getenv(name); }

// HOME when set and not empty, else the user database's entry.
std::optional<fs::path> home_dir() {
  if (const char* h = env("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::string hub_url() {
  std::string url = kDefaultHubUrl;
  if (const char* v = env(kHubUrlEnvVar); v && *v && fetchstash::utils::is_valid_utf8(v)) url = v;
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

namespace {

// "account/repository": two non-empty names without further slashes, and
// nothing that would change the address's meaning.
bool account_repository(std::string_view v) {
  auto slash = v.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return false;
  if (v.find('/', slash + 1) != std::string_view::npos) return false;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '?' || c == '#' || c == '%' || c == '\\' || c == 0x7f) return false;
  }
  return v.substr(0, slash) != ".." && v.substr(slash + 1) != ".." && v.substr(0, slash) != "." &&
         v.substr(slash + 1) != ".";
}

std::string repo_setting(const char* var, const char* fallback) {
  if (const char* v = env(var); v && fetchstash::utils::is_valid_utf8(v) && account_repository(v)) return v;
  return fallback;
}

}  // namespace

std::string nllb_repo() { return repo_setting(kNllbRepoEnvVar, kDefaultNllbRepo); }
std::string longt5_repo() { return repo_setting(kLongT5RepoEnvVar, kDefaultLongT5Repo); }

runtime::Result<HostConfig, HostError> HostConfig::default_() {
  if (const char* v = env(kCacheEnvVar); v && fetchstash::utils::is_valid_utf8(v)) {
    return HostConfig{fs::path(v)};
  }
  // The per-user cache directory of the XDG base-directory rules.
  if (const char* x = env("XDG_CACHE_HOME"); x && *x && fs::path(x).is_absolute()) {
    return HostConfig{fs::path(x) / kCacheDirName};
  }
  if (auto home = home_dir()) return HostConfig{*home / ".cache" / kCacheDirName};
  return runtime::err(HostError::core(
      "no cache directory: LEXICONHAVEN_CACHE is not usable and no home directory was found"));
}

}  // namespace host::cfg
