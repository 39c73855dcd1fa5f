#pragma once
#include <filesystem>
#include <string>

#include "host/error.hpp"
#include "runtime/result.hpp"

namespace host::cfg {

// Environment variable that names the model cache directory.
inline constexpr const char* kCacheEnvVar = "LEXICONHAVEN_CACHE";
// Subdirectory of the per-user cache directory used otherwise.
inline constexpr const char* kCacheDirName = "Lexiconhaven";

// The model hub that the services download their files from; the
// environment variable replaces it (a mirror, or a local server in tests).
inline constexpr const char* kDefaultHubUrl = "https://huggingface.co";
inline constexpr const char* kHubUrlEnvVar = "LEXICONHAVEN_HUB_URL";

// The hub's base address without a trailing "/", read from the environment each call.
std::string hub_url();

struct HostConfig {
  std::filesystem::path cache_dir;

  // Reads the environment each time: LEXICONHAVEN_CACHE when it is set and
  // valid UTF-8 (used as given), else the per-user cache directory
  // ($XDG_CACHE_HOME when absolute, else ~/.cache) joined with "Lexiconhaven".
  static runtime::Result<HostConfig, HostError> default_();
};

}  // namespace host::cfg
