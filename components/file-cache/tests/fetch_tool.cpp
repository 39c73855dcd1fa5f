// Resolves one resource into a cache tree and prints the local path:
//   fetchstash_fetch <root> <resource> <key>
// Used by the tests to run a second process on the same tree.
#include <cstdio>

#include "fetchstash/cache.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fetchstash_fetch <root> <resource> <key>\n");
    return 2;
  }
  auto cache = fetchstash::Cache::builder().dir(argv[1]).progress_bar(std::nullopt).build();
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().debug().c_str());
    return 1;
  }
  auto p = cache->fetchstash_with_options(argv[2], fetchstash::Options::with_subdir(argv[3]));
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().debug().c_str());
    return 1;
  }
  std::printf("%s\n", p->c_str());
  return 0;
}
