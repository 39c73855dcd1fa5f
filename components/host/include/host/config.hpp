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

// The dataset repository ("account/repository") that holds the NLLB-200 1.3B
// files converted for the inference library.
inline constexpr const char* kDefaultNllbRepo = "lexiconhaven/nllb-200-1.3B";
inline constexpr const char* kNllbRepoEnvVar = "LEXICONHAVEN_NLLB_REPO";
// The LongT5 book-summary model ("account/repository").
inline constexpr const char* kDefaultLongT5Repo = "pszemraj/long-t5-tglobal-base-16384-book-summary";
inline constexpr const char* kLongT5RepoEnvVar = "LEXICONHAVEN_LONGT5_REPO";

// The two repositories, read from the environment each call; a value that is
// empty, not UTF-8 or not of the form "account/repository" gives the default.
std::string nllb_repo();
std::string longt5_repo();

struct HostConfig {
  std::filesystem::path cache_dir;

  // Reads the environment each time: LEXICONHAVEN_CACHE when it is set and
  // valid UTF-8 (used as given), else the per-user cache directory
  // ($XDG_CACHE_HOME when absolute, else ~/.cache) joined with "Lexiconhaven".
  static runtime::Result<HostConfig, HostError> default_();
};

}  // namespace host::cfg
