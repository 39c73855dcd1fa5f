/*
 * Tests `PageApi` through `FakePlatform`, which answers dialogs and the clipboard from fields the
 * test sets. It also records the dialog options and emitted events, and queues all background and
 * main-thread work until `drain`. The fixture builds a fresh temporary tree: picked/a.txt,
 * picked/sub/b.txt, secret.txt and an empty Downloads. The tests cover allowlist refusals, the
 * simple operations, and how dialog picks open the file scope. They also cover writing with the
 * Download base, read errors, and argument checks that fail before any dialog opens.
 */
#include "shell/page_api.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using lexiconhaven::shell::Answer;
using lexiconhaven::shell::AppInfo;
using lexiconhaven::shell::OpenDialogOptions;
using lexiconhaven::shell::PageApi;
using lexiconhaven::shell::SaveDialogOptions;
using nlohmann::json;

// Dialogs answer what the test scripted; background work is queued and run
// by `drain`, so answers really arrive later, as on the main loop.
class FakePlatform : public lexiconhaven::shell::Platform {
 public:
  // This answers at once with whatever `clipboard` holds, with nullopt meaning empty.
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override { done(clipboard); }
  // The options are kept so tests can check what reached the dialog, or, when it is still empty,
  // that no dialog opened.
  void open_dialog(const OpenDialogOptions& o, std::function<void(std::vector<std::string>)> done) override {
    last_open = o;
    done(dialog_answer);
  }
  void save_dialog(const SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) override {
    last_save = o;
    // A save answers with the first scripted path, or with a cancel when none is scripted.
    done(dialog_answer.empty() ? std::nullopt : std::optional<std::string>(dialog_answer.front()));
  }
  void emit_event(const std::string& event, const json& payload) override { emitted.emplace_back(event, payload); }
  // Background and main-thread work share one FIFO queue, so an answer posted from background work
  // runs later in the same `drain`.
  void run_in_background(std::function<void()> work) override { queue.push_back(std::move(work)); }
  void post_to_main(std::function<void()> work) override { queue.push_back(std::move(work)); }
  fs::path downloads_dir() override { return downloads; }

  void drain() {
    while (!queue.empty()) {
      // Work is moved out and popped before it runs, so work it queues is appended safely and
      // picked up by the same loop.
      auto w = std::move(queue.front());
      queue.pop_front();
      w();
    }
  }

  std::optional<std::string> clipboard;
  std::vector<std::string> dialog_answer;
  std::optional<OpenDialogOptions> last_open;
  std::optional<SaveDialogOptions> last_save;
  std::vector<std::pair<std::string, json>> emitted;
  std::deque<std::function<void()>> queue;
  fs::path downloads;
};

class PageApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart. `remove_all` first clears anything left from
    // an earlier run.
    root = fs::temp_directory_path() / ("page_api_test_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "picked" / "sub");
    fs::create_directories(root / "Downloads");
    platform.downloads = root / "Downloads";
    write(root / "picked" / "a.txt", "alpha");
    write(root / "picked" / "sub" / "b.txt", "beta");
    write(root / "secret.txt", "secret");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Calls and waits for the one answer.
  Answer call(const std::string& module, const std::string& op, json args = json::object()) {
    // The counter checks that each call is answered exactly once, and only after the queue has
    // been drained.
    int answers = 0;
    Answer got;
    api.call(module, op, args, [&](Answer a) {
      ++answers;
      got = std::move(a);
    });
    platform.drain();
    EXPECT_EQ(answers, 1) << module << "." << op;
    return got;
  }

  std::string error_of(const Answer& a) {
    // The answer is expected to be a failure. Its string message is returned, or its JSON dump if
    // it is not a string.
    EXPECT_FALSE(a.ok) << a.value.dump();
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  fs::path root;
  FakePlatform platform;
  // The three values are the name, version and shell version that the "app" operations return.
  PageApi api{AppInfo{"Lexiconhaven", "0.1.0", "9.9.9"}, platform};
};

TEST_F(PageApiTest, RefusedOperationsAndModulesAreRejected) {
  struct Case {
    const char* module;
    const char* op;
    const char* message;
  };
  // Known modules with unlisted ops, including every "window" op, get the allowlist message.
  // Unknown modules get "not enabled".
  const Case cases[] = {
      {"clipboard", "writeText", "clipboard.writeText is not in the allowlist"},
      {"dialog", "message", "dialog.message is not in the allowlist"},
      {"dialog", "ask", "dialog.ask is not in the allowlist"},
      {"dialog", "confirm", "dialog.confirm is not in the allowlist"},
      {"fs", "readDir", "fs.readDir is not in the allowlist"},
      {"fs", "removeFile", "fs.removeFile is not in the allowlist"},
      {"fs", "exists", "fs.exists is not in the allowlist"},
      {"app", "hide", "app.hide is not in the allowlist"},
      {"notification", "sendNotification", "notification.sendNotification is not in the allowlist"},
      {"window", "create", "window.create is not in the allowlist"},
      {"window", "close", "window.close is not in the allowlist"},
      {"shell", "open", "module shell is not enabled"},
      {"http", "fetch", "module http is not enabled"},
      {"process", "exit", "module process is not enabled"},
      {"os", "platform", "module os is not enabled"},
      {"path", "join", "module path is not enabled"},
      {"globalShortcut", "register", "module globalShortcut is not enabled"},
      {"cli", "getMatches", "module cli is not enabled"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(call(c.module, c.op)), c.message);
  // None of the refused calls may reach the platform's event channel.
  EXPECT_TRUE(platform.emitted.empty());
}

TEST_F(PageApiTest, AnswersTheAllowedSimpleOperations) {
  EXPECT_EQ(call("app", "getName").value, "Lexiconhaven");
  EXPECT_EQ(call("app", "getVersion").value, "0.1.0");
  EXPECT_EQ(call("app", "getShellVersion").value, "9.9.9");
  EXPECT_EQ(call("notification", "requestPermission").value, "denied");
  EXPECT_EQ(call("notification", "isPermissionGranted").value, false);

  // No clipboard text is answered as null.
  EXPECT_EQ(call("clipboard", "readText").value, nullptr);
  platform.clipboard = "copied";
  EXPECT_EQ(call("clipboard", "readText").value, "copied");

  EXPECT_TRUE(call("event", "listen", {{"event", "progress"}}).ok);
  EXPECT_TRUE(call("event", "emit", {{"event", "progress"}, {"payload", {{"n", 3}}}}).ok);
  ASSERT_EQ(platform.emitted.size(), 1u);
  EXPECT_EQ(platform.emitted[0].first, "progress");
  EXPECT_EQ(platform.emitted[0].second, json({{"n", 3}}));
  // A non-string event name is an argument error, and nothing is emitted for it.
  EXPECT_EQ(error_of(call("event", "emit", {{"event", 5}})), "invalid args for event.emit: `event` must be a string");
}

TEST_F(PageApiTest, FilesOutsideTheScopeAreRefused) {
  std::string secret = (root / "secret.txt").string();
  EXPECT_EQ(error_of(call("fs", "readTextFile", {{"path", secret}})),
            "path not allowed on the configured scope: " + secret);
  EXPECT_EQ(error_of(call("fs", "readBinaryFile", {{"path", secret}})),
            "path not allowed on the configured scope: " + secret);
  // The refused write must leave the file's content as it was.
  EXPECT_FALSE(call("fs", "writeFile", {{"path", secret}, {"text", "x"}}).ok);
  EXPECT_EQ(slurp(root / "secret.txt"), "secret");
}

TEST_F(PageApiTest, APickedFileCanBeReadButNotItsNeighbours) {
  std::string a = (root / "picked" / "a.txt").string();
  platform.dialog_answer = {a};
  // The single-file pick must reach the dialog with its filter intact and answer a plain string.
  auto picked = call("dialog", "open",
                     {{"multiple", false}, {"filters", json::array({{{"name", "Document"}, {"extensions", {"txt"}}}})}});
  EXPECT_EQ(picked.value, a);
  ASSERT_TRUE(platform.last_open);
  ASSERT_EQ(platform.last_open->filters.size(), 1u);
  EXPECT_EQ(platform.last_open->filters[0].extensions, std::vector<std::string>{"txt"});

  EXPECT_EQ(call("fs", "readTextFile", {{"path", a}}).value, "alpha");
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>("alpha"), 5);
  EXPECT_EQ(call("fs", "readBinaryFile", {{"path", a}}).value, std::string(b64));
  g_free(b64);

  // Same folder, a ".." detour, and the folder itself stay closed.
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", (root / "picked" / "sub" / "b.txt").string()}}).ok);
  // After normalization this path is root/secret.txt, which was never picked.
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", a + "/../../secret.txt"}}).ok);
  // The folder path has no scope entry, and its parent root/ is no picked folder.
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", (root / "picked").string()}}).ok);
}

TEST_F(PageApiTest, MultiplePicksAnswerAListAndCancelAnswersNull) {
  std::string a = (root / "picked" / "a.txt").string(), b = (root / "picked" / "sub" / "b.txt").string();
  platform.dialog_answer = {a, b};
  // Both picks are added to the scope, including the one in the subfolder.
  EXPECT_EQ(call("dialog", "open", {{"multiple", true}}).value, json({a, b}));
  EXPECT_EQ(call("fs", "readTextFile", {{"path", b}}).value, "beta");

  platform.dialog_answer = {};
  // A cancelled multiple pick answers null, not an empty array.
  EXPECT_EQ(call("dialog", "open", {{"multiple", true}}).value, nullptr);
  EXPECT_EQ(call("dialog", "save", {{"defaultPath", "output.csv"}}).value, nullptr);
  EXPECT_EQ(platform.last_save->default_path, "output.csv");
}

TEST_F(PageApiTest, AFolderPickAllowsItsFilesAndRecursiveEverythingBelow) {
  std::string folder = (root / "picked").string();
  std::string a = (root / "picked" / "a.txt").string(), b = (root / "picked" / "sub" / "b.txt").string();
  platform.dialog_answer = {folder};
  // After a non-recursive folder pick, only files directly inside it are allowed. A sibling folder
  // whose name merely starts with the same text stays closed.
  call("dialog", "open", {{"directory", true}});
  EXPECT_TRUE(call("fs", "readTextFile", {{"path", a}}).ok);
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", b}}).ok);
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", (root / "pickedX" / "a.txt").string()}}).ok);

  // The recursive pick opens the subfolder but nothing outside the picked folder.
  call("dialog", "open", {{"directory", true}, {"recursive", true}});
  EXPECT_EQ(call("fs", "readTextFile", {{"path", b}}).value, "beta");
  EXPECT_FALSE(call("fs", "readTextFile", {{"path", (root / "secret.txt").string()}}).ok);
}

TEST_F(PageApiTest, SaveThenWriteTextAndBytesWithTheDownloadBase) {
  fs::path out = root / "Downloads" / "output.csv";
  platform.dialog_answer = {out.string()};
  // Saving allows exactly this one file for the writes that follow.
  EXPECT_EQ(call("dialog", "save", {{"defaultPath", "output.csv"}}).value, out.string());

  // The absolute path from the dialog is used unchanged despite the base folder.
  EXPECT_TRUE(call("fs", "writeFile", {{"path", out.string()}, {"text", "a,b\n"}, {"dir", "Download"}}).ok);
  EXPECT_EQ(slurp(out), "a,b\n");
  // A relative path is joined to the base folder first.
  EXPECT_TRUE(call("fs", "writeFile", {{"path", "output.csv"}, {"base64", "AAEC/w=="}, {"dir", "Download"}}).ok);
  EXPECT_EQ(slurp(out), std::string("\x00\x01\x02\xff", 4));
  // Empty text truncates the file.
  EXPECT_TRUE(call("fs", "writeFile", {{"path", out.string()}, {"text", ""}}).ok);
  EXPECT_EQ(slurp(out), "");

  // The refused write must not create the file.
  EXPECT_FALSE(call("fs", "writeFile", {{"path", "other.csv"}, {"text", "x"}, {"dir", "Download"}}).ok);
  EXPECT_FALSE(fs::exists(root / "Downloads" / "other.csv"));
  EXPECT_EQ(error_of(call("fs", "writeFile", {{"path", "output.csv"}, {"dir", "Home"}})),
            "invalid args for fs.writeFile: unknown base directory Home");
  EXPECT_EQ(error_of(call("fs", "readTextFile", json::object())), "invalid args for fs.readTextFile: missing `path`");
}

TEST_F(PageApiTest, ReadingFailuresAreReported) {
  fs::path bad = root / "picked" / "latin1.txt";
  // A lone 0xE9 byte is not valid UTF-8, so text reading fails while binary reading still
  // succeeds.
  write(bad, "caf\xe9");
  fs::path gone = root / "picked" / "gone.txt";
  platform.dialog_answer = {bad.string(), gone.string()};
  call("dialog", "open", {{"multiple", true}});
  EXPECT_EQ(error_of(call("fs", "readTextFile", {{"path", bad.string()}})),
            "failed to read file " + bad.string() + " as text: not valid UTF-8");
  EXPECT_TRUE(call("fs", "readBinaryFile", {{"path", bad.string()}}).ok);
  // The file is in scope but does not exist, so the open error is reported with its strerror text.
  EXPECT_EQ(error_of(call("fs", "readTextFile", {{"path", gone.string()}})),
            "failed to read file " + gone.string() + ": No such file or directory");
}

TEST_F(PageApiTest, BadDialogArgumentsAreRejectedWithoutOpeningIt) {
  // Argument errors are thrown before `open_dialog` is called, so `last_open` stays empty.
  EXPECT_EQ(error_of(call("dialog", "open", {{"multiple", "yes"}})),
            "invalid args for dialog.open: `multiple` must be a boolean");
  EXPECT_EQ(error_of(call("dialog", "open", {{"filters", {{{"name", "x"}}}}})),
            "invalid args for dialog.open: a filter needs `extensions`, an array of strings");
  EXPECT_FALSE(platform.last_open);
}

}  // namespace
