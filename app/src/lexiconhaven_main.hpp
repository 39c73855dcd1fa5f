#pragma once
#include <embed_assets/embedded_file.hpp>

#include "shell/application.hpp"

namespace lexiconhaven {

// The page files compiled into the program (generated at build time).
embed_assets::EmbeddedFiles embedded_assets();

// The window configuration compiled into the program.
shell::AppConfig built_in_config();

// Starts the service host in the background and runs the window on this
// thread. Returns (non-zero) only when the window cannot be made; closing the
// window ends the process with status 0.
int main(int argc, char** argv);

}  // namespace lexiconhaven
