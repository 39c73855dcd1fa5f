#pragma once
// The page APIs behind the allowlist: what the page may ask of the system
// besides the commands, and the file scope that binds its file operations.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lexiconhaven::shell {

struct AppInfo {
  std::string name;
  std::string version;
  std::string shell_version;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  bool recursive = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

struct SaveDialogOptions {
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  std::optional<std::string> title;
};

// What the page APIs need of the desktop. Every member is called on the main
// thread; the callbacks are called there too, exactly once.
class Platform {
 public:
  virtual ~Platform() = default;
  // Nothing when the clipboard holds no text.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
  // The chosen paths; none when cancelled.
  virtual void open_dialog(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) = 0;
  virtual void save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) = 0;
  // Delivers an event to the page's listeners.
  virtual void emit_event(const std::string& event, const nlohmann::json& payload) = 0;
  // Runs work off the main thread; `post_to_main` brings its result back.
  virtual void run_in_background(std::function<void()> work) = 0;
  virtual void post_to_main(std::function<void()> work) = 0;
  virtual std::filesystem::path downloads_dir() = 0;
};

// The paths the page's file operations may touch: empty at start, grown by
// what the user picks in the dialogs, never shrunk.
class FileScope {
 public:
  void allow_file(const std::filesystem::path& file);
  // The folder's files; with `recursive` everything below it.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  bool allows(const std::filesystem::path& path) const;

 private:
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> dirs_;
  std::set<std::filesystem::path> trees_;
};

// The answer of one page call: ok with a JSON value, or an error text.
struct Answer {
  bool ok = false;
  nlohmann::json value;  // the result, or the error as a JSON string
  static Answer success(nlohmann::json v) { return {true, std::move(v)}; }
  static Answer failure(std::string message) { return {false, nlohmann::json(std::move(message))}; }
};
using Reply = std::function<void(Answer)>;

class PageApi {
 public:
  PageApi(AppInfo info, Platform& platform) : info_(std::move(info)), platform_(platform) {}

  // On the main thread. `reply` is called exactly once, on the main thread,
  // possibly before `call` returns.
  void call(const std::string& module, const std::string& operation, const nlohmann::json& args, Reply reply);

  FileScope& scope() { return scope_; }

 private:
  void read_file(const nlohmann::json& args, bool as_text, Reply reply);
  void write_file(const nlohmann::json& args, Reply reply);
  std::optional<std::filesystem::path> resolve(const nlohmann::json& args, std::string& error);

  AppInfo info_;
  Platform& platform_;
  FileScope scope_;
};

}  // namespace lexiconhaven::shell
