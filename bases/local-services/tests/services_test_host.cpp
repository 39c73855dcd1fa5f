// The service host as the program builds it (the world from the environment,
// every service in the fixed order), on a free loopback port so that tests
// can run side by side, or on the address given as its argument. Writes "port N" on standard error once it listens;
// standard output carries only the services' progress lines. Ends when its
// standard input closes.
#include <unistd.h>

#include <cstdio>

#include "host/cfg.hpp"
#include "local_services/host.hpp"

int main(int argc, char** argv) {
  auto world = host::cfg::World::default_();
  if (!world.ok()) {
    std::fprintf(stderr, "no world: %s\n", world.error().text().c_str());
    return 1;
  }
  auto listening = local_services::listen(argc > 1 ? argv[1] : "[::1]:0", local_services::build_servers(*world));
  if (!listening.ok()) {
    std::fprintf(stderr, "cannot listen: %s\n", listening.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "port %d\n", listening->port);
  std::fflush(stderr);
  char c[64];
  while (::read(0, c, sizeof c) > 0) {
  }
  // Calls still running are cut off, as when the window closes.
  std::fflush(stdout);
  _exit(0);
}
