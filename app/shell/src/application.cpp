/*
 * Builds a GTK window around a WebKit view that loads the embedded page files through the shell's
 * own URI scheme, and connects the page to the shell. A bridge script injected into the shell's
 * own pages posts string messages; on_message reads each one and routes it either to the command
 * handler or to PageApi. The answer returns through settle, which evaluates a script in the view.
 * Shell holds the state these callbacks share: config, assets, handler, the GTK platform and the
 * page API, plus the window and view that run fills in. PendingReply ties each answer to the
 * page's id, and CallGuard lets commands answer from other threads by posting back to the main
 * loop.
 */
#include "shell/application.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "runtime/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/page_api.hpp"
#include "shell/page_message.hpp"

// The bridge script's text, which run injects at document start into the top frame of the shell's
// own pages.
extern const char* const lexiconhaven_shell_page_bridge_js;

namespace lexiconhaven::shell {

using nlohmann::json;

namespace {

// The script message handler's name; run connects the signal with the detail "lexiconhaven"
// written out, so the two have to stay equal.
constexpr const char* kMessageHandler = "lexiconhaven";

// Queues `work` to run once on the GLib main loop. The function is moved to the heap, and the
// destroy notify deletes it after the source is removed. GLib accepts idle sources from any
// thread, which is how CallGuard and the platform get results back to the main thread.
void post_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source after one run triggers the destroy notify, which frees the heap
        // function.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Compact JSON; invalid UTF-8 in strings is replaced rather than throwing, so text from commands
// or files cannot stop an answer from being written.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Shell;

// One message from the page waiting for its answer. Main thread only.
struct PendingReply {
  // Not owned; the Shell is created in run and never freed.
  Shell* shell = nullptr;
  std::string id;    // chosen by the page, unique across page loads
  std::string what;  // for the warning when the page is gone
  // Set by settle, so any later settle for the same reply does nothing.
  bool answered = false;
};

// Declared early because CallGuard posts calls to it.
void settle(const std::shared_ptr<PendingReply>& pending, const Answer& answer);

// Carries a command's reply handles to whatever thread answers. The first
// answer wins; a command that drops its handles unanswered is rejected.
struct CallGuard {
  // Both of an Invocation's callbacks share one guard, so the destructor runs once the last copy
  // of those callbacks is gone.
  CallGuard(std::shared_ptr<PendingReply> p, std::string n) : pending(std::move(p)), name(std::move(n)) {}
  ~CallGuard() {
    // Still holding `pending` means no answer was taken, so the page gets a failure instead of a
    // call left waiting.
    if (pending) answer(Answer::failure("command " + name + " ended without an answer"));
  }
  // Takes `pending` under the mutex, so only the first caller across all threads gets it; every
  // later caller finds it null and returns. The settle itself is posted to the main thread because
  // it touches the view.
  void answer(Answer a) {
    std::shared_ptr<PendingReply> p;
    {
      std::lock_guard lock(mutex);
      p = std::move(pending);
    }
    if (!p) return;
    post_main([p = std::move(p), a = std::move(a)]() { settle(p, a); });
  }
  std::mutex mutex;
  std::shared_ptr<PendingReply> pending;
  std::string name;
};

// Platform over GTK and WebKit; it reads the window, the view and the options through the Shell it
// belongs to.
class GtkPlatform : public Platform {
 public:
  explicit GtkPlatform(Shell& shell) : shell_(shell) {}
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  void open_dialog(const OpenDialogOptions& options, std::function<void(std::vector<std::string>)> done) override;
  void save_dialog(const SaveDialogOptions& options, std::function<void(std::optional<std::string>)> done) override;
  void emit_event(const std::string& event, const json& payload) override;
  void run_in_background(std::function<void()> work) override { runtime::spawn(std::move(work)); }
  void post_to_main(std::function<void()> work) override { post_main(std::move(work)); }
  std::filesystem::path downloads_dir() override;

 private:
  std::optional<std::vector<std::string>> scripted_answer() const;
  Shell& shell_;
};

// Members are initialized in declaration order, and `platform` comes before `api`, which keeps a
// reference to it. `window` and `view` stay null until run creates them.
struct Shell {
  Shell(const AppConfig& c, embed_assets::EmbeddedFiles files, CommandHandler h, const RunOptions& o)
      : config(c),
        assets(files),
        handler(std::move(h)),
        options(o),
        platform(*this),
        api(AppInfo{c.product_name, c.version, kShellVersion}, platform) {}
  AppConfig config;
  Assets assets;
  CommandHandler handler;
  RunOptions options;
  GtkPlatform platform;
  PageApi api;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool view_handed_to_automation = false;
};

// The answer goes to whatever page the view shows now; a page that did not
// make this call (it was reloaded or left) drops it with a console warning.
// It travels as one string for JSON.parse: a large answer (thousands of
// entities) written out as a script literal would hold up the page while the
// script engine compiles it.
void settle(const std::shared_ptr<PendingReply>& pending, const Answer& answer) {
  // The first settle wins; this guards against a second answer for the same message.
  if (pending->answered) return;
  pending->answered = true;
  // Example: a success with value 3 becomes {"ok":true,"value":3}; a failure puts its text under
  // "error".
  json message = answer.ok ? json{{"ok", true}, {"value", answer.value}} : json{{"ok", false}, {"error", answer.value}};
  // The message is dumped twice: first to JSON text, then that text becomes a JSON string literal,
  // which is also a valid script string. For id "7" this gives __settle("7",
  // JSON.parse("{\"ok\":true,\"value\":3}"), "command x"). The leading check keeps a page without
  // the bridge from throwing.
  std::string script = "window.__LEXICONHAVEN__ && window.__LEXICONHAVEN__.__settle(" + dump(json(pending->id)) +
                       ", JSON.parse(" + dump(json(dump(message))) + "), " + dump(json(pending->what)) + ");";
  // Nothing is passed to collect a result or an error from the script.
  webkit_web_view_evaluate_javascript(pending->shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- the platform ---------------------------------------------------------

void GtkPlatform::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  // The callback moves to the heap; the request's completion takes it back into a unique_ptr,
  // which frees it after it is called once. A null text means there is no text on the clipboard
  // and is passed on as nullopt.
  auto* heap = new std::function<void(std::optional<std::string>)>(std::move(done));
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<std::string>)>> cb(
            static_cast<std::function<void(std::optional<std::string>)>*>(data));
        (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
      },
      heap);
}

// Used only in automation mode with the variable set. Each non-empty line is one path. A variable
// set to an empty string gives an empty list, which callers treat as cancelled.
std::optional<std::vector<std::string>> GtkPlatform::scripted_answer() const {
  if (!shell_.options.automation) return std::nullopt;
  const char* env = std::getenv("LEXICONHAVEN_AUTOMATION_DIALOG");
  if (!env) return std::nullopt;
  std::vector<std::string> paths;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) paths.push_back(line);
  return paths;
}

// "*.txt" for any case of the letters: GTK 3 patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  // Example: "Txt" gives "*.[tT][xX][tT]", and "a?" gives "*.[aA][?]".
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Bracketing a wildcard character makes the pattern match it literally.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Each FileFilter becomes one named GTK filter. The extension "*" matches every file; any other
// extension goes through any_case_pattern.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      if (ext == "*")
        gtk_file_filter_add_pattern(filter, "*");
      else
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

using PathsDone = std::function<void(std::vector<std::string>)>;

// The dialog reports through its "response" signal. The handler takes ownership of the heap
// callback, collects the filenames only on accept, releases the dialog's reference and then calls
// `done` once. Cancel or close gives an empty list.
void show_chooser(GtkFileChooserNative* native, PathsDone done) {
  auto* heap = new PathsDone(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<PathsDone> cb(static_cast<PathsDone*>(data));
                     std::vector<std::string> paths;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
                       g_slist_free_full(names, g_free);
                     }
                     // Dropped before `done` runs, so the dialog is released even if the callback
                     // throws.
                     g_object_unref(dialog);
                     (*cb)(std::move(paths));
                   }),
                   heap);
  // Modal to the window it was created for.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void GtkPlatform::open_dialog(const OpenDialogOptions& o, std::function<void(std::vector<std::string>)> done) {
  // A scripted answer is posted rather than called directly, so `done` runs from the main loop
  // after open_dialog returns, as it would after a real dialog.
  if (auto answer = scripted_answer()) {
    post_main([done = std::move(done), paths = *answer]() { done(paths); });
    return;
  }
  auto action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A title from the page takes precedence; otherwise the default depends on whether a folder is
  // wanted.
  const char* title = o.title ? o.title->c_str() : (o.directory ? "Open Folder" : "Open File");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(shell_.window), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, o.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, o.filters);
  // An existing directory becomes the starting folder, and an absolute path that is not a
  // directory is preselected. A relative path that is not a directory is ignored.
  if (o.default_path) {
    if (g_file_test(o.default_path->c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(chooser, o.default_path->c_str());
    else if (g_path_is_absolute(o.default_path->c_str()))
      gtk_file_chooser_set_filename(chooser, o.default_path->c_str());
  }
  show_chooser(native, std::move(done));
}

void GtkPlatform::save_dialog(const SaveDialogOptions& o, std::function<void(std::optional<std::string>)> done) {
  // Adapts the chooser's list to one path: the first one, or nullopt when the list is empty
  // (cancelled).
  auto single = [done = std::move(done)](std::vector<std::string> paths) {
    done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
  };
  if (auto answer = scripted_answer()) {
    post_main([single, paths = *answer]() { single(paths); });
    return;
  }
  const char* title = o.title ? o.title->c_str() : "Save File";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title, GTK_WINDOW(shell_.window), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, o.filters);
  // Examples: "/tmp" (a directory) sets only the folder; "/home/u/out.csv" sets folder "/home/u"
  // and name "out.csv"; "out.csv" sets only the name.
  if (o.default_path) {
    std::filesystem::path p(*o.default_path);
    if (p.is_absolute() && g_file_test(p.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.is_absolute() && p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (p.has_filename()) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  show_chooser(native, std::move(single));
}

// The message is written straight into the script as a JSON literal. The leading check skips pages
// without the bridge.
void GtkPlatform::emit_event(const std::string& event, const json& payload) {
  json message = {{"event", event}, {"windowLabel", shell_.config.window.label}, {"payload", payload}};
  std::string script = "window.__LEXICONHAVEN__ && window.__LEXICONHAVEN__.__dispatch(" + dump(message) + ");";
  webkit_web_view_evaluate_javascript(shell_.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The user's download directory if one is configured, else "Downloads" under the home directory.
std::filesystem::path GtkPlatform::downloads_dir() {
  if (const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return d;
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// ---- the page's messages ----------------------------------------------------

bool is_own_page(const char* uri) {
  // Matches any URI starting with "lexiconhaven:"; a null URI is not our page.
  const std::string prefix = std::string(kScheme) + ":";
  return uri && std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Returning FALSE leaves the decision to WebKit's default. Only navigations to our scheme or to
// about:blank go ahead. Every new-window request and every other navigation is ignored, and
// decision types other than these two are left alone.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_page(uri) || (uri && std::strcmp(uri, "about:blank") == 0)))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // The check uses the URI the view shows now, not the message's origin.
  if (!is_own_page(webkit_web_view_get_uri(shell.view))) return;  // not our page: no bridge
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS

  if (!jsc_value_is_string(value)) return;  // nobody to answer
  char* raw = jsc_value_to_string(value);
  PageMessage read = read_page_message(raw);
  g_free(raw);
  if (read.id.empty()) return;  // nobody to answer
  auto pending = std::make_shared<PendingReply>();
  pending->shell = &shell;
  pending->id = std::move(read.id);
  // The id is known, so a call whose JSON could not be read is still answered, with the reason.
  if (!read.error.empty()) {
    pending->what = "a malformed message";
    return settle(pending, Answer::failure("malformed message to the window shell: " + read.error));
  }
  PageCall call = read_page_call(std::move(read.body));
  if (call.kind == PageCall::Kind::Invoke) {
    pending->what = "command " + call.name;
    // The guard is shared by the resolve and reject callbacks, so whichever answers first wins. A
    // handler that drops both unanswered triggers the guard's failure.
    auto guard = std::make_shared<CallGuard>(pending, call.name);
    Invocation invocation{
        call.name,
        std::move(call.args),
        [guard](json v) { guard->answer(Answer::success(std::move(v))); },
        [guard](json v) { guard->answer(Answer{false, std::move(v)}); },
    };
    // If the handler already answered before throwing, the guard holds no pending reply, and the
    // exception's text is dropped.
    try {
      shell.handler(std::move(invocation));
    } catch (const std::exception& e) {
      guard->answer(Answer::failure(e.what()));
    }
  } else if (call.kind == PageCall::Kind::Api) {
    pending->what = call.module + "." + call.op;
    // `pending` is captured by value so it lives until the reply, which PageApi may give before
    // call returns.
    shell.api.call(call.module, call.op, call.args, [pending](Answer a) { settle(pending, a); });
  } else {
    pending->what = "a malformed message";
    settle(pending, Answer::failure("malformed message to the window shell"));
  }
}

// ---- the embedded files -----------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path is served as "/", which Assets maps to its index.html.
  std::string requested = path && *path ? path : "/";
  auto served = shell.assets.serve(requested);
  if (!served) {
    std::fprintf(stderr, "Lexiconhaven: no embedded file for %s and no /index.html to fall back to\n",
                 requested.c_str());
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file for %s", requested.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  if (served->fell_back)
    std::fprintf(stderr, "Lexiconhaven: no embedded file for %s, serving %s\n", requested.c_str(),
                 served->path.c_str());
  // The content moves to the heap and GBytes owns it, freeing it through the delete function when
  // the last reference goes, so the bytes are not copied.
  auto* bytes = new std::string(std::move(served->bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  std::string content_type = served->mime_type;
  // Text types get an explicit UTF-8 charset, for example "text/html; charset=utf-8".
  if (content_type.rfind("text/", 0) == 0) content_type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The references taken here are released once the response is handed over; the request keeps
  // what it still needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- automation -------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.view_handed_to_automation) return nullptr;  // the program has exactly one window
  shell.view_handed_to_automation = true;
  return shell.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Missing or non-numeric parts stay 0; for example "0.1" gives 0.1.0.
  std::sscanf(shell.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), &shell);
}

std::string page_uri(const std::string& page) {
  std::string path = page;
  if (path == "index.html" || (path.size() > 11 && path.ends_with("/index.html")))
    path.erase(path.size() - std::strlen("index.html"));
  if (!path.starts_with("/")) path.insert(path.begin(), '/');
  return std::string(kScheme) + "://localhost" + path;
}

}  // namespace

// Only "--automation" is recognized; argv[0] and every other argument are skipped.
RunOptions parse_options(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  return options;
}

std::string run(const AppConfig& config, embed_assets::EmbeddedFiles files, CommandHandler handler,
                const RunOptions& options) {
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // Null arguments mean GTK parses no command-line switches.
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display (is DISPLAY set?)";

  // Lives until the process ends.
  auto* shell = new Shell(config, files, std::move(handler), options);

  // Nothing the page stores outlives the run, and two copies share nothing.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  // The Shell is passed as user data with no destroy notify, since it is never freed.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Being marked secure and CORS-enabled gives the embedded pages the treatment of a secure
  // origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge goes only into our own pages: a page from anywhere else (a
  // dropped file, a link) must not reach the commands or the page APIs.
  const std::string own_pages = std::string(kScheme) + "://*/*";
  // WebKit takes the allowlist as a null-terminated array.
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(lexiconhaven_shell_page_bridge_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // Connected before the handler is registered; the detail has to match kMessageHandler, or
  // messages arrive without reaching on_message.
  g_signal_connect(content, "script-message-received::lexiconhaven", G_CALLBACK(on_message), shell);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler))
    return "cannot register the page's message handler";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return "cannot create the window";
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
  // Destroying the window, whether by the user or by the view's "close", ends gtk_main.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // The automation flag given at construction matches the one set on the context above.
  GObject* view_object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "is-controlled-by-automation", options.automation, nullptr));
  if (!view_object) return "cannot create the web view";
  shell->view = WEBKIT_WEB_VIEW(view_object);
  // The page (or a driver) asked to close: the window goes, and with it the loop.
  g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                     gtk_widget_destroy(GTK_WIDGET(window));
                   }),
                   window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
  // The window shows our pages only: a file dropped on it or a link elsewhere
  // does not replace the page.
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  // Loads the configured page through the scheme handler; see page_uri for how the path maps.
  webkit_web_view_load_uri(shell->view, page_uri(config.window.page).c_str());
  gtk_widget_show_all(window);
  // Runs until the window is destroyed.
  gtk_main();

  // The last window is gone: the program ends here. Background work (the
  // services, commands still running) ends with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips atexit handlers and static destructors, which is why the streams are flushed by
  // hand just above.
  _exit(0);
}

}  // namespace lexiconhaven::shell
