#pragma once
// Runs http_server.py (Debian's Python) on a free loopback port and talks
// to its control routes.
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef LH_TEST_HTTP_SERVER
#error "LH_TEST_HTTP_SERVER must name http_server.py"
#endif

extern char** environ;

namespace testsupport {

class TestServer {
 public:
  TestServer() { start(); }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  void start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {"/usr/bin/python3", LH_TEST_HTTP_SERVER, nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("cannot start the test HTTP server");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::stoi(line);
  }

  void stop() {
    if (pid_ <= 0) return;
    close(stdin_fd_);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }

  // Sets the answers for GET `path`, used in order (the last repeats).
  void script(const std::string& path, const nlohmann::json& responses) {
    post("/_script", nlohmann::json{{"path", path}, {"responses", responses}}.dump());
  }
  void release(const std::string& name) { post("/_release/" + name, ""); }

  // Paths requested so far (control routes excluded).
  std::vector<std::string> log() {
    return nlohmann::json::parse(request("GET", "/_log", "")).get<std::vector<std::string>>();
  }
  std::size_t count(const std::string& path) {
    std::size_t n = 0;
    for (const auto& p : log()) n += p == path;
    return n;
  }
  // Waits until `path` has been requested `n` times.
  bool wait_for_requests(const std::string& path, std::size_t n, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
      if (count(path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static std::size_t collect(char* p, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  }
  std::string request(const char* method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string out;
    std::string u = url(path);
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (std::string(method) == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(rc));
    return out;
  }
  void post(const std::string& path, const std::string& body) { request("POST", path, body); }

  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "fetchstash") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Names in a directory (not recursive), sorted.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
