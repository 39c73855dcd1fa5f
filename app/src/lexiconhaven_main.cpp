#include "lexiconhaven_main.hpp"

#include <cstdio>
#include <string>

#include "app/command_handler.hpp"
#include "local_services/run.hpp"
#include "runtime/runtime.hpp"

namespace lexiconhaven {

shell::AppConfig built_in_config() {
  shell::AppConfig config;
  config.product_name = "Lexiconhaven";
  config.version = "0.1.0";
  config.identifier = "dev.lexiconhaven.Lexiconhaven";
  config.window.label = "main";
  config.window.page = "index.html";
  config.window.title = "Lexiconhaven";
  config.window.width = 1280;
  config.window.height = 1024;
  config.window.resizable = true;
  return config;
}

int main(int argc, char** argv) {
  // The window does not wait for the host; if it cannot serve (the port is
  // taken, say) the commands talk to whoever serves the address.
  runtime::spawn([] {
    auto served = local_services::run();
    if (!served) std::fprintf(stderr, "Lexiconhaven: the service host stopped: %s\n", served.error().c_str());
  });

  std::string error =
      shell::run(built_in_config(), embedded_assets(), command_handler, shell::parse_options(argc, argv));
  std::fprintf(stderr, "Lexiconhaven: running the application failed: %s\n", error.c_str());
  return 1;
}

}  // namespace lexiconhaven
