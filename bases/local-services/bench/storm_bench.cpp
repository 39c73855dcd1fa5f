// Storm: many translate calls at once from real gRPC clients, against the
// service host in a process of its own (the real download cache, the test hub
// serving the tiny reference models). Not run by the tests.
//
//   lh_storm_bench [--calls N] [--deadline-ms N] [--warm-up N] [--bytes N] [--idle-within S]
//     (512 calls with 50 ms deadlines, 0 for none; a first storm of as many
//     calls; 2048 bytes of text; 120 s)
//
// Every call has a connection of its own, made before the storm so that the
// deadline counts the call alone. A first storm grows the host's pools to
// what they keep; the second is measured. Checks, each failing the run with
// a non-zero exit: the host stays up; it gets idle again within the limit
// (its threads back to what it had after the first storm, give or take the
// framework's timer threads, its thread count steady and under 5% of a core of
// CPU time for a second); a call after the
// storm gets the same translation as before it. Prints the host's threads,
// resident memory and CPU time every half second, its peak threads, peak
// resident memory and time to idle, and how many model runs went ahead.
#include <sys/wait.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/endpoint_support.hpp"
#include "translation.grpc.pb.h"

namespace {

using namespace endpoint;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Sample {
  double at = 0;
  int threads = 0;
  std::uint64_t rss_kib = 0, hwm_kib = 0;
  double cpu_seconds = 0;  // user + system, since the host started
};

// False once the process is gone or a zombie.
bool sample_process(pid_t pid, Sample& s) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool alive = false;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
    if (line.rfind("VmHWM:", 0) == 0) s.hwm_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return alive;
}

std::string host_end(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return "";
  if (info.si_code == CLD_EXITED) return "ended with status " + std::to_string(info.si_status);
  return std::string("killed by signal ") + strsignal(info.si_status);
}

// The host's threads by name ("grpcpp_sync_ser" x 3, ...), for the report.
std::string threads_by_name(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = read_file(t.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++names[name];
  }
  std::string out;
  for (const auto& [n, c] : names) out += (out.empty() ? "" : ", ") + n + " x" + std::to_string(c);
  return out;
}

std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// The reply with its time cleared, as bytes, or the failure.
std::string translate_now(const std::string& address, const translation::TranslationRequest& request) {
  auto stub = translation::Translation::NewStub(channel_to(address));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  translation::TranslationReply reply;
  grpc::Status s = stub->translate(&ctx, request, &reply);
  if (!s.ok()) return "failed: status " + std::to_string(s.error_code()) + " " + s.error_message();
  reply.clear_duration();
  return reply.SerializeAsString();
}

struct Storm {
  std::map<std::string, int> outcomes;  // "ok", "status 4", ...
  double answered = 0;                  // seconds from the first call to the last answer
  bool connected = true;
};

// `calls` translate calls at once, each on a connection of its own made
// beforehand, each with the deadline (none for 0).
Storm fire(const std::string& address, int calls, int deadline_ms, const translation::TranslationRequest& request,
           const std::function<void()>& started) {
  Storm out;
  std::vector<std::unique_ptr<translation::Translation::Stub>> stubs;
  for (int i = 0; i < calls; ++i) {
    auto channel = channel_to(address);
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
      std::fprintf(stderr, "connection %d did not come up\n", i);
      out.connected = false;
      return out;
    }
    stubs.push_back(translation::Translation::NewStub(channel));
  }
  struct Pending {
    grpc::ClientContext ctx;
    translation::TranslationReply reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<translation::TranslationReply>> reader;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Pending>> pending(static_cast<std::size_t>(calls));
  started();
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto& p = pending[static_cast<std::size_t>(i)];
    p = std::make_unique<Pending>();
    if (deadline_ms > 0)
      p->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
    p->reader = stubs[static_cast<std::size_t>(i)]->Asynctranslate(&p->ctx, request, &cq);
    p->reader->Finish(&p->reply, &p->status, p.get());
  }
  for (int i = 0; i < calls; ++i) {
    void* tag;
    bool ok;
    if (!cq.Next(&tag, &ok)) break;
    auto* p = static_cast<Pending*>(tag);
    out.outcomes[p->status.ok() ? "ok" : "status " + std::to_string(p->status.error_code())]++;
  }
  out.answered = seconds_since(t0);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

// Idle: no more threads than `threads` (any number for 0), and for
// `steady` seconds the thread count unchanged and under 5% of a core of CPU
// time. The sample at that moment, or nothing when the host went or `within`
// passed first.
std::optional<Sample> wait_idle(pid_t pid, int threads, Clock::time_point since, double within, int steady = 1) {
  std::optional<Sample> from;  // the start of the steady stretch
  while (seconds_since(since) < within) {
    Sample s;
    if (!sample_process(pid, s)) return std::nullopt;
    s.at = seconds_since(since);
    const bool quiet_since = from && s.threads == from->threads &&
                             s.cpu_seconds - from->cpu_seconds < 0.05 * (s.at - from->at) + 0.02;
    if (!from || !quiet_since || (threads != 0 && s.threads > threads)) {
      from = s;
    } else if (s.at - from->at >= steady) {
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return std::nullopt;
}

std::string outcome_text(const Storm& s) {
  std::string out;
  for (const auto& [k, v] : s.outcomes) out += "  " + k + ": " + std::to_string(v);
  return out;
}

int storm(int calls, int deadline_ms, int warm_up, std::size_t bytes, double idle_within) {
  FixtureHub hub;
  TempDir cache;
  HostProcess host(host_env(cache.path(), hub->url()));
  if (host.pid() <= 0) {
    std::fprintf(stderr, "the host did not start: %s\n", host.errors().c_str());
    return 1;
  }
  const pid_t pid = host.pid();

  translation::TranslationRequest request;
  std::string text;
  const std::string sentence = "The package manager could not find the requested file. ";
  while (text.size() < bytes) text += sentence;
  text.resize(bytes);
  request.set_text(text);
  request.set_from("eng");
  request.set_to("fra");

  // The answer on an idle host (the first call also fills the cache).
  const std::string before = translate_now(host.address(), request);
  if (before.rfind("failed", 0) == 0) {
    std::fprintf(stderr, "the call on the idle host %s\n", before.c_str());
    return 1;
  }
  auto first = wait_idle(pid, 0, Clock::now(), 60);
  if (!first) {
    std::fprintf(stderr, "the host did not settle after one call\n");
    return 1;
  }
  std::printf("host pid %d on %s; idle after one call: %d threads, %.1f MiB resident\n  threads: %s\n", pid,
              host.address().c_str(), first->threads, static_cast<double>(first->rss_kib) / 1024,
              threads_by_name(pid).c_str());

  // A first storm (50 ms deadlines) grows the pools to what they keep (the
  // runtime's workers up to one per core, the framework's executor); the
  // second is measured against that.
  Sample settled = *first;
  if (warm_up > 0) {
    Storm w = fire(host.address(), warm_up, 50, request, [] {});
    if (!w.connected) return 1;
    // Longer than the runtime's idle workers wait before they leave.
    auto after_warm_up = wait_idle(pid, 0, Clock::now(), idle_within, 12);
    if (!after_warm_up) {
      std::fprintf(stderr, "the host did not settle after a first storm of %d calls:%s\n", warm_up,
                   outcome_text(w).c_str());
      return 1;
    }
    settled = *after_warm_up;
    std::printf("after a first storm of %d calls (%s ): idle after %.1f s with %d threads, %.1f MiB resident\n"
                "  threads: %s\n",
                warm_up, outcome_text(w).c_str(), settled.at, settled.threads,
                static_cast<double>(settled.rss_kib) / 1024, threads_by_name(pid).c_str());
  }
  const std::size_t runs_before = host.lines().size();
  // The peak resident size from here on.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

  std::printf("\n%d translate calls of %zu bytes at once, each on a connection of its own, %s\n", calls, bytes,
              deadline_ms > 0 ? ("with " + std::to_string(deadline_ms) + " ms deadlines").c_str() : "without deadlines");
  std::atomic<bool> stop{false}, gone{false};
  std::vector<Sample> samples;
  std::mutex samples_mu;
  Clock::time_point t0;
  std::thread sampler;
  Storm storm = fire(host.address(), calls, deadline_ms, request, [&] {
    t0 = Clock::now();
    sampler = std::thread([&] {
      while (!stop) {
        Sample s;
        s.at = seconds_since(t0);
        if (!sample_process(pid, s)) {
          gone = true;
          return;
        }
        {
          std::lock_guard lock(samples_mu);
          samples.push_back(s);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  });
  if (!storm.connected) {
    stop = true;
    if (sampler.joinable()) sampler.join();
    return 1;
  }
  // The framework may keep a timer thread it started meanwhile: two allowed.
  const int idle_threads = settled.threads + 2;
  auto idle = gone ? std::nullopt : wait_idle(pid, idle_threads, t0, idle_within);
  stop = true;
  sampler.join();
  // The model runs that went ahead: each prints its second line.
  std::size_t ran = 0;
  const auto lines = host.lines();
  for (std::size_t i = runs_before; i < lines.size(); ++i)
    if (lines[i].rfind("Translated ", 0) == 0) ++ran;
  Sample last;
  const bool alive = !gone && sample_process(pid, last);
  const std::string after = alive ? translate_now(host.address(), request) : "";

  int peak_threads = 0;
  std::uint64_t peak_rss = 0;
  for (const auto& s : samples) {
    peak_threads = std::max(peak_threads, s.threads);
    peak_rss = std::max({peak_rss, s.hwm_kib, s.rss_kib});
  }
  double threads_down_at = -1;
  bool past_peak = false;
  for (const auto& s : samples) {
    past_peak = past_peak || s.threads == peak_threads;
    if (past_peak && s.threads <= idle_threads) {
      threads_down_at = s.at;
      break;
    }
  }
  // When the work was over: from then on under 5% of a core of CPU time.
  double quiet_at = -1;
  if (!samples.empty()) {
    const Sample& end = samples.back();
    for (const auto& s : samples)
      if (end.cpu_seconds - s.cpu_seconds < 0.05 * (end.at - s.at) + 0.05) {
        quiet_at = s.at;
        break;
      }
  }
  // The host's threads and CPU time, every half second from the first call.
  std::printf("\ntime s   threads   resident MiB   CPU s\n");
  double next = 0;
  for (const auto& s : samples) {
    if (s.at < next) continue;
    std::printf("%6.1f %9d %14.1f %7.2f\n", s.at, s.threads, static_cast<double>(s.rss_kib) / 1024, s.cpu_seconds);
    next = s.at + 0.5;
  }
  std::printf("\nanswers to the storm's calls (all back after %.3f s):%s\n", storm.answered, outcome_text(storm).c_str());
  std::printf("model runs that went ahead: %zu of %d\n", ran, calls);
  std::printf("host peak threads: %d (%d before the storm)\n", peak_threads, settled.threads);
  std::printf("host peak resident memory: %.1f MiB (%.1f MiB before the storm)\n",
              static_cast<double>(peak_rss) / 1024, static_cast<double>(settled.rss_kib) / 1024);
  if (idle)
    std::printf("time to idle: %.1f s from the first call (CPU quiet after %.1f s, threads back to %d after %.1f s)\n",
                idle->at, quiet_at, idle->threads, threads_down_at);
  else
    std::printf("time to idle: not idle within %.0f s\n", idle_within);
  if (alive)
    std::printf("after the storm: %d threads, %.1f MiB resident\n  threads: %s\n", last.threads,
                static_cast<double>(last.rss_kib) / 1024, threads_by_name(pid).c_str());

  bool pass = true;
  auto check = [&](bool ok, const std::string& what) {
    std::printf("  %s  %s\n", ok ? "pass" : "FAIL", what.c_str());
    pass = pass && ok;
  };
  std::printf("\nchecks\n");
  const std::string end = host_end(pid);
  check(alive, alive ? "the host stayed up"
                     : "the host stayed up (it " + (end.empty() ? std::string("is gone") : "was " + end) + ")");
  check(idle.has_value(), "the host got idle again, its threads back to at most " + std::to_string(idle_threads));
  check(alive && after == before, "a call after the storm gets the same translation as before" +
                                      (after.rfind("failed", 0) == 0 ? " (" + after + ")" : std::string()));
  const std::string errors = host.errors();
  const auto port_line = errors.find('\n');
  const std::string rest = port_line == std::string::npos ? "" : errors.substr(port_line + 1);
  if (!rest.empty()) std::printf("\nthe host's standard error:\n%s\n", rest.substr(0, 4000).c_str());
  std::printf("\n%s\n", pass ? "storm passed" : "storm FAILED");
  return pass ? 0 : 1;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: lh_storm_bench [--calls N] [--deadline-ms N] [--warm-up N] [--bytes N] [--idle-within S]\n"
               "                      [-h|--help]\n"
               "Many translate calls at once whose deadlines pass while they wait, against the service host in\n"
               "a process of its own; fails when the host goes down, does not get idle again, or translates\n"
               "differently after the storm.\n"
               "  --calls N         calls in the measured storm (default 512)\n"
               "  --deadline-ms N   each call's deadline (default 50, 0 for none)\n"
               "  --warm-up N       calls in a first storm that grows the host's pools (default: --calls)\n"
               "  --bytes N         bytes of text per call (default 2048)\n"
               "  --idle-within S   seconds the host has to get idle again (default 120)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int calls = 512, deadline_ms = 50, warm_up = -1;
  std::size_t bytes = 2048;
  double idle_within = 120;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (a == "--deadline-ms" && i + 1 < argc) deadline_ms = std::atoi(argv[++i]);
    else if (a == "--warm-up" && i + 1 < argc) warm_up = std::atoi(argv[++i]);
    else if (a == "--bytes" && i + 1 < argc) bytes = static_cast<std::size_t>(std::atol(argv[++i]));
    else if (a == "--idle-within" && i + 1 < argc) idle_within = std::atof(argv[++i]);
    else {
      usage(stderr);
      return 2;
    }
  }
  if (warm_up < 0) warm_up = calls;
  if (calls <= 0 || deadline_ms < 0 || idle_within <= 0) {
    usage(stderr);
    return 2;
  }
  return storm(calls, deadline_ms, warm_up, bytes, idle_within);
}
