// A message from the page, as the shell reads it: the id line, the JSON
// call, what the call asks for and, for a page API call, the API itself with
// its arguments and allowlist. Every API call is answered exactly once. The
// stand-in dialogs pick files in a folder of the run's own, so the file
// operations that the scope allows touch only that folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "shell/page_api.hpp"
#include "shell/page_message.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lexiconhaven::shell;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "page_message_fuzz: %s\n", what);
  std::abort();
}

// The desktop, answered at once and on this thread. Dialogs pick one file
// in a folder of this run's own.
class StandIn final : public Platform {
 public:
  explicit StandIn(fs::path dir) : dir_(std::move(dir)) {}
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override { done("clipboard"); }
  void open_dialog(const OpenDialogOptions& o, std::function<void(std::vector<std::string>)> done) override {
    if (o.directory) return done({dir_.string()});
    done({(dir_ / "picked.txt").string()});
  }
  void save_dialog(const SaveDialogOptions&, std::function<void(std::optional<std::string>)> done) override {
    done((dir_ / "saved.csv").string());
  }
  void emit_event(const std::string&, const nlohmann::json& payload) override { (void)payload.dump(); }
  void run_in_background(std::function<void()> work) override { work(); }
  void post_to_main(std::function<void()> work) override { work(); }
  fs::path downloads_dir() override { return dir_; }

 private:
  fs::path dir_;
};

struct World {
  fs::path dir;
  StandIn platform;
  PageApi api;
  int calls = 0;

  World()
      : dir(fs::temp_directory_path() / ("lh-page-fuzz-" + std::to_string(::getpid()))),
        platform(dir),
        api({"Lexiconhaven", "0.1.0", "0.1.0"}, platform) {
    reset();
  }
  // A fresh folder now and then: written files must not pile up.
  void reset() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "picked.txt") << "picked";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (++world.calls % 10000 == 0) world.reset();

  PageMessage message = read_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (message.id.empty()) return 0;
  if (!message.error.empty()) {
    if (!message.body.is_null()) fail("an unreadable call with a body");
    return 0;
  }
  if (!message.body.is_object()) fail("a readable call that is no object");
  PageCall call = read_page_call(std::move(message.body));
  if (call.kind != PageCall::Kind::Api) return 0;

  int answers = 0;
  world.api.call(call.module, call.op, call.args, [&](Answer a) {
    ++answers;
    (void)a.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!a.ok && !a.value.is_string()) fail("a refusal that is not a text");
  });
  if (answers != 1) fail("a page API call not answered exactly once");
  return 0;
}
