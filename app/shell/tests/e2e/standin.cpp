// Stand-ins for the command bridge and the service host, so the window can be
// driven end to end before the real ones are built in. The "host" binds the
// real service address and answers each connection's one line (a command
// name) with a JSON line; the "commands" connect to that address for every
// call, like the real command bodies do, and print nothing themselves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/command_handler.hpp"
#include "local_services/run.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr int kPort = 50051;

sockaddr_in6 service_address() {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  a.sin6_addr = in6addr_loopback;
  return a;
}

bool read_line(int fd, std::string& line) {
  char c;
  line.clear();
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::array<const char*, 11> kCommands = {
    "transliterate_service",          "transliterate_reverse_service", "list_transliterate_languages",
    "text_extract_service",           "entity_recognition_service",    "list_entity_recognition_languages",
    "translation_service",            "list_translation_languages",    "summarization_service",
    "detect_language_service",        "detect_languages_service",
};

}  // namespace

namespace local_services {

runtime::Result<void, std::string> run() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = service_address();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::string error = std::string("cannot serve on [::1]:50051: ") + std::strerror(errno);
    ::close(fd);
    return runtime::err(error);
  }
  while (true) {
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    runtime::spawn([client] {
      std::string name;
      if (read_line(client, name)) {
        std::string line = "Got a request for " + name + ".\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        write_all(client, "{\"answered_by\":" + std::to_string(::getpid()) + "}\n");
      }
      ::close(client);
    });
  }
}

}  // namespace local_services

namespace lexiconhaven {

void command_handler(Invocation invocation) {
  bool known = false;
  for (const char* c : kCommands) known = known || invocation.name == c;
  if (!known) return invocation.reject("command " + invocation.name + " not found");
  runtime::spawn([inv = std::move(invocation)]() mutable {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = service_address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::string error = std::string("transport error: ") + std::strerror(errno);
      ::close(fd);
      return inv.reject(error);
    }
    std::string reply;
    if (!write_all(fd, inv.name + "\n") || !read_line(fd, reply)) {
      ::close(fd);
      return inv.reject(std::string("connection closed without an answer"));
    }
    ::close(fd);
    inv.resolve(nlohmann::json::parse(reply));
  });
}

}  // namespace lexiconhaven
