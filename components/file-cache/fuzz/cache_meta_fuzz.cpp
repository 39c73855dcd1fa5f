// The metadata reader of the cache on any text, as it reads a ".meta" file:
// refused as not UTF-8 first, then parsed. A record it accepts writes back as
// text that reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fetchstash/meta.hpp"
#include "fetchstash/utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!fetchstash::utils::is_valid_utf8(text)) return 0;
  auto meta = fetchstash::Meta::from_json(text, "/cache/k/abc.meta");
  if (!meta) return 0;
  auto written = meta->to_json();
  if (!written) {
    std::fprintf(stderr, "cache_meta_fuzz: a record read cannot be written: %s\n", written.error().to_string().c_str());
    std::abort();
  }
  auto again = fetchstash::Meta::from_json(*written, "/cache/k/abc.meta");
  if (!again || !(*again == *meta)) {
    std::fprintf(stderr, "cache_meta_fuzz: the written record reads back different: %s\n", written->c_str());
    std::abort();
  }
  return 0;
}
