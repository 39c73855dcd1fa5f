#pragma once
// A model file as the download cache is asked for it: the cache
// subdirectory key and the address of the file on the model hub.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/cache.hpp"
#include "host/error.hpp"
#include "runtime/result.hpp"

namespace nlp {

// The weights file, converted for the inference library, in every repository.
inline constexpr const char* kWeightsFile = "model.safetensors";

struct Resource {
  std::string key;  // e.g. "bart-cnn/model"
  std::string url;  // e.g. "https://huggingface.co/facebook/bart-large-cnn/resolve/main/model.safetensors"
  friend bool operator==(const Resource&, const Resource&) = default;
};

// hub + "/" + repository + "/resolve/main/" + file, the hub address read now.
std::string hub_file(std::string_view repository, std::string_view file);
// hub + "/datasets/" + repository + "/resolve/main/" (or "/raw/main/") + file.
std::string hub_dataset_file(std::string_view repository, std::string_view file, bool raw = false);

// Puts every file on the cache's queue, in this order, before waiting for the
// first answer, then waits for them all: the paths (for a file that cannot
// be had, the reason), or the first failure of the cache itself.
runtime::Result<std::vector<host::cache::Entry>, host::HostError> fetch_together(
    const host::cache::DownloadCache& cache, std::span<const Resource* const> wanted);

// The failure of a call whose file the cache did not provide:
// "model file not available: <address> (<reason>)", the address without its
// credentials.
std::string not_available(const Resource& resource, const host::cache::Entry& answer);

}  // namespace nlp
