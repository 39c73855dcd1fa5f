// lh_test_hub: serves a folder as a model hub on the loopback.
//
//   lh_test_hub --root DIR [--fixtures DIR] [--host 127.0.0.1] [--port 0]
//               [--bytes-per-second N] [--until-stdin-closes]
//
// --fixtures first fills DIR with the repositories the services ask for,
// linked to the tiny reference models (components/transformers/tests/fixtures),
// the NLLB and LongT5 repositories named by LEXICONHAVEN_NLLB_REPO and
// LEXICONHAVEN_LONGT5_REPO. --bytes-per-second paces every answer's body, for a
// slow download. Prints the hub's address on the first line of
// standard output, then serves until SIGINT or SIGTERM (or, with
// --until-stdin-closes, until standard input ends). Point the program at it
// with LEXICONHAVEN_HUB_URL.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "host/config.hpp"
#include "test_hub/hub.hpp"

namespace {

void usage(std::ostream& to) {
  to << "usage: lh_test_hub --root DIR [--fixtures DIR] [--host ADDRESS] [--port N] [--bytes-per-second N]\n"
        "                   [--until-stdin-closes] | -h | --help\n"
        "Serves DIR as a model hub on the loopback: prints its address on the first line, then serves\n"
        "until SIGINT or SIGTERM. Point the program at it with LEXICONHAVEN_HUB_URL.\n"
        "  --root DIR              the hub's folder (made when missing)\n"
        "  --fixtures DIR          first fill the root with the repositories the services ask for,\n"
        "                          linked to the tiny reference models in DIR\n"
        "  --host ADDRESS          the address to listen on (default 127.0.0.1)\n"
        "  --port N                the port (default 0: any free one)\n"
        "  --bytes-per-second N    pace every answer's body, for a slow download\n"
        "  --until-stdin-closes    also stop when standard input ends\n";
}

}  // namespace

int main(int argc, char** argv) {
  test_hub::HubOptions options;
  std::string fixtures;
  bool until_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "lh_test_hub: " << a << " needs a value\n";
        usage(std::cerr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      usage(std::cout);
      return 0;
    }
    if (a == "--root") options.root = value();
    else if (a == "--fixtures") fixtures = value();
    else if (a == "--host") options.host = value();
    else if (a == "--port") options.port = std::atoi(value().c_str());
    else if (a == "--bytes-per-second") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long long rate = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || v[0] == '-' || rate == 0) {
        std::cerr << "lh_test_hub: --bytes-per-second needs a positive whole number, not " << v << "\n";
        return 2;
      }
      options.bytes_per_second = rate;
    } else if (a == "--until-stdin-closes") until_stdin = true;
    else {
      usage(std::cerr);
      return 2;
    }
  }
  if (options.root.empty()) {
    std::cerr << "lh_test_hub: --root is required\n";
    usage(std::cerr);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(options.root, ec);
  if (!fixtures.empty()) {
    auto laid = test_hub::lay_out_fixtures(fixtures, options.root,
                                           {host::cfg::nllb_repo(), host::cfg::longt5_repo()});
    if (!laid) {
      std::cerr << "lh_test_hub: " << laid.error() << "\n";
      return 1;
    }
  }
  // Block the signals before any thread starts, so that sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto hub = test_hub::Hub::start(options);
  if (!hub) {
    std::cerr << "lh_test_hub: " << hub.error() << "\n";
    return 1;
  }
  std::cout << (*hub)->url() << std::endl;
  if (until_stdin) {
    std::thread([] {
      char c[256];
      while (::read(0, c, sizeof c) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&signals, &sig);
  (*hub)->stop();
  return 0;
}
