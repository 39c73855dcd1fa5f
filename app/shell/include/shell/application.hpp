#pragma once
// The window application: one GTK window with a WebKitGTK web view showing
// the embedded page, the page's bridge to the command handler and the page
// APIs of the allowlist.
#include <embed_assets/embedded_file.hpp>

#include <functional>
#include <string>

#include "app/command_handler.hpp"

namespace lexiconhaven::shell {

inline constexpr const char* kShellVersion = "0.1.0";
// The scheme the embedded page is served under: lexiconhaven://localhost/...
inline constexpr const char* kScheme = "lexiconhaven";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // relative to the root of the assets
  std::string title;
  int width = 800;                  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
};

struct RunOptions {
  // Lets WebKitWebDriver drive the window (tests only). Also answers the file
  // dialogs with the paths listed in LEXICONHAVEN_AUTOMATION_DIALOG (one per
  // line; empty means cancelled) instead of showing them.
  bool automation = false;
};

using CommandHandler = std::function<void(Invocation)>;

// Builds the window and runs the event loop on the calling thread. When the
// window is closed the process ends with status 0 (nothing else is waited
// for). Returns only when the window cannot be made, with the reason.
std::string run(const AppConfig& config, embed_assets::EmbeddedFiles assets, CommandHandler handler,
                const RunOptions& options);

// The shell's own switches taken out of the command line.
RunOptions parse_options(int argc, char** argv);

}  // namespace lexiconhaven::shell
