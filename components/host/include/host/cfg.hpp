#pragma once
// Host configuration and the world the model services share.
#include "host/cache.hpp"
#include "host/config.hpp"

namespace host::cfg {

// The state the translation, summarization and entity-recognition services
// share: copies are handles to the same download-cache actor.
struct World {
  cache::DownloadCache cache;

  // Reads the host configuration and starts the download-cache actor.
  static runtime::Result<World, HostError> default_();
};

}  // namespace host::cfg
