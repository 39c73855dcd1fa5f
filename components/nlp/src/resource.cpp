/*
 * Builds hub URLs for model files and dataset files. fetch_together waits for several cache
 * entries at once, and not_available formats the message used when a fetched file is missing.
 * fetch_together places every cache request before it waits on any of them. It returns the entries
 * in the same order as the resources asked for, or it returns the first error it met.
 */
#include "nlp/resource.hpp"

#include <optional>

#include "fetchstash/utils.hpp"
#include "host/config.hpp"

namespace nlp {

// For example, repository "t5-base" with file "config.json" gives
// "<hub>/t5-base/resolve/main/config.json".
std::string hub_file(std::string_view repository, std::string_view file) {
  std::string url = host::cfg::hub_url();
  url += '/';
  url += repository;
  url += "/resolve/main/";
  url += file;
  return url;
}

std::string hub_dataset_file(std::string_view repository, std::string_view file, bool raw) {
  std::string url = host::cfg::hub_url();
  url += "/datasets/";
  url += repository;
  // raw selects the /raw/ path in place of /resolve/; of the shown callers, only the translation
  // config asks for it.
  url += raw ? "/raw/main/" : "/resolve/main/";
  url += file;
  return url;
}

runtime::Result<std::vector<host::cache::Entry>, host::HostError> fetch_together(
    const host::cache::DownloadCache& cache, std::span<const Resource* const> wanted) {
  std::vector<host::cache::PendingEntry> pending;
  pending.reserve(wanted.size());
  for (const auto* r : wanted) pending.push_back(cache.request(r->key, r->url));
  std::vector<host::cache::Entry> paths(wanted.size());
  std::optional<host::HostError> gone;
  // Every pending entry is waited on even after a failure. Only the first error is kept, and
  // nothing partial is returned; paths[i] always belongs to wanted[i].
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto answer = pending[i].wait_entry();
    if (!answer) {
      if (!gone) gone = std::move(answer).error();
      continue;
    }
    paths[i] = std::move(answer).value();
  }
  if (gone) return runtime::err(std::move(*gone));
  return paths;
}

std::string not_available(const Resource& resource, const host::cache::Entry& answer) {
  // User info is removed from the URL before it goes into the message. The cache's reason is added
  // in parentheses only when it is not empty.
  std::string text = "model file not available: " + fetchstash::utils::without_userinfo(resource.url);
  if (!answer.reason.empty()) text += " (" + answer.reason + ")";
  return text;
}

}  // namespace nlp
