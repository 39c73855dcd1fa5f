/*
 * Carries out the page's (module, op, args) calls. Each call is checked against a fixed allowlist
 * first. Arguments are checked by helpers that throw `ArgError`; `call` catches these and turns
 * them into failure answers. File access goes through a `FileScope` that starts empty and grows
 * only from the paths the user picks in the open and save dialogs. Reads and writes run through
 * `run_in_background` and send their answer back with `post_to_main`. Other operations reply at
 * once or from a platform callback.
 */
#include "shell/page_api.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace lexiconhaven::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The operations each built-in module allows. A module that is not listed is
// not built in at all.
struct ModuleRule {
  // This is compared with the page's module name by exact string equality.
  std::string_view name;
  // An empty list, as for "window", still counts the module as known. Its calls are then refused
  // as "not in the allowlist" rather than "not enabled".
  std::vector<std::string_view> enabled;
};

// The list is built once, on first use, and shared by all `PageApi` instances.
const std::vector<ModuleRule>& allowlist() {
  static const std::vector<ModuleRule> rules = {
      {"clipboard", {"readText"}},
      {"dialog", {"open", "save"}},
      {"fs", {"readBinaryFile", "readTextFile", "writeFile"}},
      {"app", {"getName", "getVersion", "getShellVersion"}},
      {"event", {"listen", "unlisten", "emit"}},
      {"notification", {"isPermissionGranted", "requestPermission"}},
      {"window", {}},
  };
  return rules;
}

// This is thrown by the argument helpers and by `resolve`. It is caught only in `call`, which adds
// the "invalid args for module.op: " prefix.
class ArgError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A missing key and a JSON null are treated alike. If `args` is not an object, every key counts as
// missing.
const json* member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent key gives nullopt, but a present value of the wrong type throws. The page cannot pass
// a number where a string is expected and have it silently ignored.
std::optional<std::string> opt_string(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw ArgError(std::string("`") + key + "` must be a string");
  return v->get<std::string>();
}

std::string req_string(const json& args, const char* key) {
  auto v = opt_string(args, key);
  if (!v) throw ArgError(std::string("missing `") + key + "`");
  return *v;
}

// An absent or null flag means false.
bool opt_bool(const json& args, const char* key) {
  const json* v = member(args, key);
  if (!v) return false;
  if (!v->is_boolean()) throw ArgError(std::string("`") + key + "` must be a boolean");
  return v->get<bool>();
}

// Each filter entry needs an `extensions` array containing only strings, while `name` defaults to
// "". A filter entry that is not an object has no members, so it throws the same "needs
// `extensions`" error.
std::vector<FileFilter> filters(const json& args) {
  std::vector<FileFilter> out;
  const json* v = member(args, "filters");
  if (!v) return out;
  if (!v->is_array()) throw ArgError("`filters` must be an array");
  for (const auto& f : *v) {
    FileFilter filter;
    filter.name = opt_string(f, "name").value_or("");
    const json* exts = member(f, "extensions");
    if (!exts || !exts->is_array()) throw ArgError("a filter needs `extensions`, an array of strings");
    for (const auto& e : *exts) {
      if (!e.is_string()) throw ArgError("a filter needs `extensions`, an array of strings");
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The caller passes in `err` captured right after the failing call, before later calls such as
// `fclose` can overwrite errno.
std::string io_error(const char* what, const fs::path& path, int err) {
  return std::string("failed to ") + what + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

// Paths are stored in normalized form because `allows` compares normalized paths.
void FileScope::allow_file(const fs::path& file) { files_.insert(file.lexically_normal()); }

void FileScope::allow_directory(const fs::path& dir, bool recursive) {
  auto d = dir.lexically_normal();
  // Example: "/a/b" becomes "/a/b/". This is the same form `allows` builds with `parent_path() /
  // ""`, so the set lookup matches.
  if (d.has_filename()) d /= "";  // "/a/b" and "/a/b/" name the same folder
  (recursive ? trees_ : dirs_).insert(d);
}

// A relative path is refused outright. This keeps the checks below independent of the working
// directory.
bool FileScope::allows(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  auto p = path.lexically_normal();
  if (!p.has_filename()) return false;  // a folder itself is no file to read or write
  // There are three ways to pass: the exact file was picked; its immediate folder was picked; or
  // it lies anywhere below a recursively picked folder.
  if (files_.count(p)) return true;
  auto parent = p.parent_path() / "";
  if (dirs_.count(parent)) return true;
  for (const auto& tree : trees_) {
    // Example with tree "/r/picked/": "/r/picked/sub/b.txt" gives "sub/b.txt" and is allowed.
    // "/r/secret.txt" gives "../secret.txt" and "/r/pickedX/a.txt" gives "../pickedX/a.txt", and
    // both are refused.
    auto rel = p.lexically_relative(tree);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// The only accepted base is "Download"; any other value throws. Normalizing after the join
// collapses "..": "/r/picked/a.txt/../../secret.txt" becomes "/r/secret.txt" before the scope
// check. A scope refusal is returned through `error` rather than thrown, so its message has no
// "invalid args" prefix.
std::optional<fs::path> PageApi::resolve(const json& args, std::string& error) {
  std::string path = req_string(args, "path");
  fs::path p(path);
  if (auto dir = opt_string(args, "dir")) {
    if (*dir != "Download") throw ArgError("unknown base directory " + *dir);
    p = platform_.downloads_dir() / p;  // an absolute path stays as it is
  }
  p = p.lexically_normal();
  if (!scope_.allows(p)) {
    error = "path not allowed on the configured scope: " + p.string();
    return std::nullopt;
  }
  return p;
}

// The scope check runs on the calling thread, and only the file I/O runs in the background. The
// work captures `this`, so the `PageApi` must outlive any pending read.
void PageApi::read_file(const json& args, bool as_text, Reply reply) {
  std::string error;
  auto path = resolve(args, error);
  if (!path) return reply(Answer::failure(error));
  platform_.run_in_background([this, path = *path, as_text, reply = std::move(reply)]() mutable {
    Answer answer;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
      answer = Answer::failure(io_error("read file", path, errno));
    } else {
      std::string data;
      // The file is read in 64 KiB chunks until `fread` returns 0. `ferror` then tells a read
      // error apart from end of file.
      char buf[65536];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
      // errno is taken before `fclose`, which could change it.
      int err = std::ferror(f) ? errno : 0;
      std::fclose(f);
      if (err) {
        answer = Answer::failure(io_error("read file", path, err));
      } else if (as_text) {
        // Text mode validates the whole file as UTF-8 and fails rather than returning broken text.
        // Binary mode answers with a base64 string.
        if (!g_utf8_validate(data.data(), static_cast<gssize>(data.size()), nullptr))
          answer = Answer::failure("failed to read file " + path.string() + " as text: not valid UTF-8");
        else
          answer = Answer::success(std::move(data));
      } else {
        // GLib allocates the encoded string. It is copied into the answer and then freed.
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
        answer = Answer::success(std::string(b64));
        g_free(b64);
      }
    }
    platform_.post_to_main([reply = std::move(reply), answer = std::move(answer)]() { reply(answer); });
  });
}

// The content is decoded before the scope check. "base64" takes precedence over "text", and if
// neither is given the file is written empty. "wb" creates or truncates the file.
void PageApi::write_file(const json& args, Reply reply) {
  std::string data;
  if (auto b64 = opt_string(args, "base64")) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(b64->c_str(), &len);
    data.assign(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
  } else {
    data = opt_string(args, "text").value_or("");
  }
  std::string error;
  auto path = resolve(args, error);
  if (!path) return reply(Answer::failure(error));
  platform_.run_in_background([this, path = *path, data = std::move(data), reply = std::move(reply)]() mutable {
    // Success answers null; only the failure paths below replace this.
    Answer answer = Answer::success(nullptr);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      answer = Answer::failure(io_error("write file", path, errno));
    } else {
      // A short write is a failure. A failing `fclose` also counts, since buffered data is flushed
      // there, but only if no earlier error was recorded, so the first errno is the one kept.
      bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
      int err = ok ? 0 : errno;
      if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
      }
      if (!ok) answer = Answer::failure(io_error("write file", path, err));
    }
    platform_.post_to_main([reply = std::move(reply), answer = std::move(answer)]() { reply(answer); });
  });
}

// Rejection happens in two steps: an unknown module gets "module X is not enabled", and a known
// module with an unlisted op gets "X.op is not in the allowlist". Both reply without touching the
// platform.
void PageApi::call(const std::string& module, const std::string& op, const json& args, Reply reply) {
  const ModuleRule* rule = nullptr;
  for (const auto& r : allowlist())
    if (r.name == module) rule = &r;
  if (!rule) return reply(Answer::failure("module " + module + " is not enabled"));
  bool enabled = false;
  for (auto name : rule->enabled) enabled = enabled || name == op;
  if (!enabled) return reply(Answer::failure(module + "." + op + " is not in the allowlist"));

  try {
    if (module == "clipboard") {
      // If there is no clipboard text, the answer is JSON null.
      platform_.read_clipboard_text([reply](std::optional<std::string> text) {
        reply(Answer::success(text ? json(*text) : json(nullptr)));
      });
    } else if (module == "dialog" && op == "open") {
      OpenDialogOptions o;
      o.multiple = opt_bool(args, "multiple");
      o.directory = opt_bool(args, "directory");
      o.recursive = opt_bool(args, "recursive");
      o.filters = filters(args);
      o.default_path = opt_string(args, "defaultPath");
      o.title = opt_string(args, "title");
      // `o` is copied into the callback so that `directory` and `recursive` are still known when
      // the picks arrive. Every pick is added to the scope before replying. The reply is null for
      // no pick, an array when `multiple` is set, and otherwise the first path.
      platform_.open_dialog(o, [this, o, reply](std::vector<std::string> paths) {
        for (const auto& p : paths) {
          if (o.directory)
            scope_.allow_directory(p, o.recursive);
          else
            scope_.allow_file(p);
        }
        if (paths.empty()) return reply(Answer::success(nullptr));
        if (o.multiple) return reply(Answer::success(paths));
        reply(Answer::success(paths.front()));
      });
    } else if (module == "dialog" && op == "save") {
      SaveDialogOptions o;
      o.filters = filters(args);
      o.default_path = opt_string(args, "defaultPath");
      o.title = opt_string(args, "title");
      // A saved path is allowed only as that single file.
      platform_.save_dialog(o, [this, reply](std::optional<std::string> path) {
        if (!path) return reply(Answer::success(nullptr));
        scope_.allow_file(*path);
        reply(Answer::success(*path));
      });
    } else if (module == "fs" && op == "writeFile") {
      write_file(args, reply);
    } else if (module == "fs") {
      // The remaining allowed fs ops are readBinaryFile and readTextFile, and only the latter
      // reads as text.
      read_file(args, op == "readTextFile", reply);
    } else if (module == "app") {
      // Only getShellVersion can reach the last branch, because the allowlist has already limited
      // op to three names.
      const std::string& value = op == "getName" ? info_.name : op == "getVersion" ? info_.version : info_.shell_version;
      reply(Answer::success(value));
    } else if (module == "event") {
      // listen and unlisten only validate the name and succeed. emit forwards the payload, or null
      // if none is given.
      std::string event = req_string(args, "event");
      if (event.empty()) throw ArgError("`event` must not be empty");
      if (op == "emit") {
        const json* payload = member(args, "payload");
        platform_.emit_event(event, payload ? *payload : json(nullptr));
      }
      reply(Answer::success(nullptr));
    } else if (module == "notification") {
      // Permission is always reported as not granted.
      reply(op == "requestPermission" ? Answer::success("denied") : Answer::success(false));
    }
  } catch (const ArgError& e) {
    // This also covers `ArgError` thrown synchronously inside `read_file` and `write_file`, since
    // both call `resolve` before any background work starts.
    reply(Answer::failure("invalid args for " + module + "." + op + ": " + e.what()));
  }
}

}  // namespace lexiconhaven::shell
