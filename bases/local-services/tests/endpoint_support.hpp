#pragma once
// End-to-end support: the test hub serving the tiny reference models, and the
// real service host in a child process whose progress lines are read from
// its standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_hub/hub.hpp"

extern char** environ;

namespace endpoint {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kNllbRepo = "tests/nllb-200-tiny";
inline constexpr const char* kLongT5Repo = "tests/long-t5-tglobal-tiny";

class TempDir {
 public:
  TempDir() {
    fs::path base = std::getenv("LH_TEST_TMP") ? fs::path(std::getenv("LH_TEST_TMP")) : fs::temp_directory_path();
    fs::create_directories(base);
    std::string tmpl = (base / "endpoint-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline nlohmann::json ref_json(const std::string& folder) {
  return nlohmann::json::parse(read_file(fs::path(LH_REF_MODELS_DIR) / folder / "ref.json"));
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The duration notation of the progress lines.
inline bool is_duration(const std::string& s) {
  static const std::regex re("(0|[1-9][0-9]*)(\\.[0-9]*[1-9])?(s|ms|\xC2\xB5s|ns)");
  return std::regex_match(s, re);
}

// The whole seconds of a duration in that notation (what the replies carry).
inline std::uint64_t whole_seconds(const std::string& d) {
  if (d.size() < 2 || d.back() != 's' || !std::isdigit(static_cast<unsigned char>(d[d.size() - 2]))) return 0;
  return std::strtoull(d.c_str(), nullptr, 10);
}

// The duration at the end of a progress line "... in <duration>\n".
inline std::string line_duration(const std::string& line) {
  const auto at = line.rfind(" in ");
  if (at == std::string::npos || line.empty()) return {};
  return line.substr(at + 4, line.size() - at - 5);
}

// The hub's folder with every fixture repository, and the hub serving it.
class FixtureHub {
 public:
  FixtureHub() {
    root_ = dir_.path() / "hub";
    auto laid = test_hub::lay_out_fixtures(LH_REF_MODELS_DIR, root_, {kNllbRepo, kLongT5Repo});
    EXPECT_TRUE(laid.ok()) << laid.error();
    start();
  }
  void start(int port = 0) {
    auto hub = test_hub::Hub::start({root_, "127.0.0.1", port});
    EXPECT_TRUE(hub.ok()) << hub.error();
    if (hub.ok()) hub_ = std::move(hub).value();
  }
  test_hub::Hub& operator*() { return *hub_; }
  test_hub::Hub* operator->() { return hub_.get(); }
  const fs::path& root() const { return root_; }

  // The version requests and downloads of one service call, as "METHOD target status".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : hub_->requests()) out.push_back(r.method + " " + r.target + " " + std::to_string(r.status));
    return out;
  }
  // The files asked for (resolve or raw addresses only, redirect targets left out), in order.
  std::vector<std::string> files_asked() const {
    std::vector<std::string> out;
    for (const auto& r : hub_->requests())
      if (r.target.rfind("/cdn/", 0) != 0) out.push_back(r.target);
    return out;
  }

 private:
  TempDir dir_;
  fs::path root_;
  std::unique_ptr<test_hub::Hub> hub_;
};

// The service host in a child process.
class HostProcess {
 public:
  // `args` go to the host program (an address to listen on instead of a free port).
  explicit HostProcess(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      std::string name = v.substr(0, v.find('='));
      if (!env.count(name)) vars.push_back(v);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(LH_SERVICES_TEST_HOST)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start the service host";
      pid_ = 0;
      return;
    }
    stdin_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_stream(fd, stdout_, true); });
    err_reader_ = std::thread([this, fd = err[0]] { read_stream(fd, stderr_, false); });
    bool up = wait_until([&] {
      std::lock_guard lock(mu_);
      return stderr_.find("port ") != std::string::npos && stderr_.find('\n') != std::string::npos;
    });
    std::lock_guard lock(mu_);
    EXPECT_TRUE(up) << "the host did not start: " << stderr_;
    if (up) port_ = std::atoi(stderr_.c_str() + stderr_.find("port ") + 5);
  }
  ~HostProcess() { stop(); }

  std::string address() const { return "[::1]:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }

  // Every line written on standard output so far, newline included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines written since `mark` lines, once at least `count` have come.
  std::vector<std::string> lines_after(std::size_t mark, std::size_t count) const {
    wait_until([&] { return lines().size() >= mark + count; });
    auto all = lines();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }
  std::string errors() const {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  // Whether every write on standard output held whole lines.
  bool whole_lines() const {
    std::lock_guard lock(mu_);
    return whole_lines_;
  }

  // Resident anonymous memory of the host, in bytes (what copies of the
  // weights would add; mapped files are counted apart).
  std::uint64_t rss_anon() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssAnon:", 0) == 0) return std::strtoull(line.c_str() + 8, nullptr, 10) * 1024;
    }
    return 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(20))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = 0;
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

 private:
  void read_stream(int fd, std::string& into, bool split) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      if (!split) continue;
      // A pipe read returns what one write put in when nothing else is
      // waiting; a piece that ends mid-line came from a split write.
      if (buf[n - 1] != '\n') whole_lines_ = false;
      std::size_t pos;
      while ((pos = into.find('\n')) != std::string::npos) {
        lines_.push_back(into.substr(0, pos + 1));
        into.erase(0, pos + 1);
      }
    }
    ::close(fd);
  }

  pid_t pid_ = 0;
  int port_ = 0;
  int stdin_ = -1;
  mutable std::mutex mu_;
  std::string stdout_, stderr_;
  std::vector<std::string> lines_;
  bool whole_lines_ = true;
  std::thread out_reader_, err_reader_;
};

inline std::map<std::string, std::string> host_env(const fs::path& cache, const std::string& hub_url) {
  return {{"LEXICONHAVEN_CACHE", cache.string()},
          {"LEXICONHAVEN_HUB_URL", hub_url},
          {"LEXICONHAVEN_NLLB_REPO", kNllbRepo},
          {"LEXICONHAVEN_LONGT5_REPO", kLongT5Repo},
          {"no_proxy", "*"},
          {"NO_PROXY", "*"}};
}

// Samples a value on a thread of its own and keeps the largest.
class PeakSampler {
 public:
  explicit PeakSampler(std::function<std::uint64_t()> sample) : sample_(std::move(sample)) {
    thread_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), sample_());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  std::uint64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    peak_ = std::max(peak_.load(), sample_());
    return peak_;
  }
  ~PeakSampler() { stop(); }

 private:
  std::function<std::uint64_t()> sample_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// Runs call(i) for every i < n at once and hands each reply to check(i, r);
// returns how far the host's anonymous resident memory rose meanwhile.
template <class Call, class Check>
std::uint64_t concurrent_growth(HostProcess& host, std::size_t n, Call call, Check check) {
  const std::uint64_t before = host.rss_anon();
  PeakSampler peak([&] { return host.rss_anon(); });
  std::vector<std::future<decltype(call(std::size_t{0}))>> calls;
  for (std::size_t i = 0; i < n; ++i) calls.push_back(std::async(std::launch::async, [&call, i] { return call(i); }));
  for (std::size_t i = 0; i < n; ++i) check(i, calls[i].get());
  const std::uint64_t top = peak.stop();
  return top - std::min(before, top);
}

// Models built at once from one file share its mapping: n copies would add n
// files; all the builds together stay below half of one.
inline void expect_shared_weights(std::uint64_t growth, std::uint64_t model_bytes, std::size_t builds) {
  EXPECT_LT(growth, model_bytes / 2) << "grew by " << growth << " bytes over " << model_bytes
                                     << " bytes of weights, with " << builds << " models built at once";
  std::printf("weights %llu bytes; resident anonymous memory grew by %llu bytes with %zu concurrent builds\n",
              static_cast<unsigned long long>(model_bytes), static_cast<unsigned long long>(growth), builds);
}

// A larger copy of a tiny model: the same tensors with the model width and
// feed-forward width scaled and the layer count changed, filled with random
// values, and its config.json to match. What it computes is gibberish; it is
// only as large as a real file of its kind would be smaller.
struct Scaled {
  std::map<std::int64_t, std::int64_t> dims;   // e.g. {32: 512, 64: 2048}
  std::map<std::string, nlohmann::json> config;  // keys set in config.json
  int layers = 0;                                 // layers of each stack
};

inline std::uint64_t write_scaled_model(const fs::path& tiny_dir, const fs::path& out_dir, const Scaled& s) {
  fs::create_directories(out_dir);
  auto config = nlohmann::json::parse(read_file(tiny_dir / "config.json"));
  for (const auto& [k, v] : s.config) config[k] = v;
  std::ofstream(out_dir / "config.json") << config.dump(2);

  const std::string tiny = read_file(tiny_dir / "model.safetensors");
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, tiny.data(), 8);
  auto header = nlohmann::json::parse(tiny.substr(8, header_len));
  static const std::regex layer_re("^(.*\\.layers?\\.)([0-9]+)(\\..*)$");
  struct Tensor {
    std::string name;
    std::vector<std::int64_t> shape;
  };
  std::vector<Tensor> tensors;
  for (auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    EXPECT_EQ(info["dtype"], "F32") << name;
    std::vector<std::int64_t> shape;
    for (auto d : info["shape"]) {
      std::int64_t v = d.get<std::int64_t>();
      shape.push_back(s.dims.count(v) ? s.dims.at(v) : v);
    }
    std::smatch m;
    if (std::regex_match(name, m, layer_re)) {
      if (m[2] != "0") continue;  // layer 0 stands for every layer
      for (int i = 0; i < s.layers; ++i) tensors.push_back({std::string(m[1]) + std::to_string(i) + std::string(m[3]), shape});
    } else {
      tensors.push_back({name, shape});
    }
  }
  nlohmann::json out_header = nlohmann::json::object();
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    std::uint64_t n = 1;
    for (auto d : t.shape) n *= static_cast<std::uint64_t>(d);
    out_header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + n * 4}}};
    offset += n * 4;
  }
  std::string h = out_header.dump();
  while ((h.size() + 8) % 8) h += ' ';
  std::ofstream f(out_dir / "model.safetensors", std::ios::binary | std::ios::trunc);
  std::uint64_t hl = h.size();
  f.write(reinterpret_cast<const char*>(&hl), 8);
  f.write(h.data(), static_cast<std::streamsize>(h.size()));
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.05f);
  std::vector<float> block(1 << 16);
  std::uint64_t left = offset / 4;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    for (std::size_t i = 0; i < n; ++i) block[i] = dist(rng);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 4));
    left -= n;
  }
  return 8 + h.size() + offset;
}

}  // namespace endpoint
