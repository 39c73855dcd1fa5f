// Only the endpoint's own user is served: the owner of a caller's socket, as
// the kernel names it, against calls from this user and from another one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes.hpp"
#include "peer_owner.hpp"
#include "raw_call.hpp"
#include "rpc/client.hpp"
#include "rpc/pb/transliterate.hpp"
#include "rpc/server.hpp"
#include "transliterate.grpc.pb.h"

namespace {

using rpc::detail::Lookup;
using rpc::detail::LookupStatus;
using rpc::detail::SocketAddress;

constexpr uid_t kNobody = 65534;

SocketAddress loopback6(std::uint16_t port) {
  SocketAddress a;
  a.family = AF_INET6;
  a.ip[15] = 1;
  a.port = port;
  return a;
}

TEST(PeerText, ParsesWhatGrpcWrites) {
  struct Case {
    const char* text;
    std::optional<std::string> address;  // as to_string writes it
  };
  const Case cases[] = {
      {"ipv6:[::1]:40000", "[::1]:40000"},
      {"ipv6:%5B::1%5D:40000", "[::1]:40000"},
      {"ipv6:%5b::ffff:127.0.0.1%5d:7", "[::ffff:127.0.0.1]:7"},
      {"ipv4:127.0.0.1:80", "127.0.0.1:80"},
      {"ipv6:[::1]:65535", "[::1]:65535"},
      {"ipv6:[::1]:65536", std::nullopt},
      {"ipv6:[::1]", std::nullopt},
      {"ipv6:::1:40000", std::nullopt},
      {"ipv4:[::1]:40000", std::nullopt},
      {"ipv6:127.0.0.1:40000", std::nullopt},
      {"ipv4:localhost:80", std::nullopt},
      {"unix:/tmp/socket", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = rpc::detail::parse_peer(c.text);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(rpc::detail::to_string(*parsed), *c.address) << c.text;
    }
  }
}

// A listener on [::1] and connections to it, made here or by a child
// process under another user.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin6_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  SocketAddress address() const { return loopback6(port_); }

  // Accepts one connection; the caller's end of it.
  SocketAddress accept(int& accepted) {
    sockaddr_in6 peer{};
    socklen_t len = sizeof peer;
    accepted = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    SocketAddress out = loopback6(ntohs(peer.sin6_port));
    std::memcpy(out.ip.data(), &peer.sin6_addr, 16);
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void expect_owner(const SocketAddress& caller, const SocketAddress& server, uid_t uid) {
  for (auto [name, lookup] : {std::pair{"netlink", &rpc::detail::socket_owner_netlink},
                              std::pair{"table", &rpc::detail::socket_owner_proc}}) {
    Lookup found = lookup(caller, server);
    ASSERT_EQ(found.status, LookupStatus::Found) << name;
    EXPECT_EQ(found.owner.uid, uid) << name;
    EXPECT_NE(found.owner.inode, 0u) << name;
  }
}

TEST(SocketOwner, BothLookupsNameTheOwnerOfThisProcesssSocket) {
  Listener listener;
  int client = connect_to(listener.port());
  ASSERT_GE(client, 0);
  int accepted;
  SocketAddress caller = listener.accept(accepted);
  expect_owner(caller, listener.address(), ::geteuid());
  // The server's own end is ours as well, and a pair that does not exist is no one's.
  EXPECT_EQ(rpc::detail::socket_owner_netlink(listener.address(), caller).status, LookupStatus::Found);
  SocketAddress elsewhere = caller;
  elsewhere.port = static_cast<std::uint16_t>(caller.port == 1 ? 2 : 1);
  EXPECT_EQ(rpc::detail::socket_owner_netlink(elsewhere, listener.address()).status, LookupStatus::NotFound);
  EXPECT_EQ(rpc::detail::socket_owner_proc(elsewhere, listener.address()).status, LookupStatus::NotFound);
  EXPECT_EQ(rpc::detail::refuse_peer("ipv6:[::1]:" + std::to_string(caller.port), listener.address(), ::geteuid()),
            std::nullopt);
  ::close(client);
  ::close(accepted);
}

TEST(SocketOwner, BothLookupsNameAnotherUsersSocketAndTheCallIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as another user";
  Listener listener;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent may run other threads.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    int fd = connect_to(listener.port());
    char c = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  int accepted;
  SocketAddress caller = listener.accept(accepted);
  expect_owner(caller, listener.address(), kNobody);
  auto refused = rpc::detail::refuse_peer("ipv6:%5B::1%5D:" + std::to_string(caller.port), listener.address(), 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "permission denied: this endpoint serves only the user with uid 0; the call came from uid 65534 ([::1]:" +
                          std::to_string(caller.port) + ")");

  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's socket is gone with it: whatever the kernel still keeps of
  // it (a closing socket, reported as uid 0) names no user, so a call that
  // arrives now is refused rather than taken for root's.
  auto late = rpc::detail::refuse_peer("ipv6:[::1]:" + std::to_string(caller.port), listener.address(), 0);
  ASSERT_TRUE(late);
  EXPECT_NE(late->find("belongs to no user"), std::string::npos) << *late;
  ::close(accepted);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// Runs the client program, as another user when `as` is given; its one line.
std::string run_client(int port, const char* as, const std::string& path = "") {
  const char* client = std::getenv("RPC_PEER_CLIENT");
  std::string command;
  if (as)
    command = std::string("setpriv --reuid=") + as + " --regid=nogroup --clear-groups ";
  command += std::string(client) + " " + std::to_string(port) + " " + path + " 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class EndpointOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("RPC_PEER_CLIENT")) GTEST_SKIP() << "RPC_PEER_CLIENT names the client program";
    host_.add(std::make_shared<pb::transliterate::TranslitServer>(translit_));
    auto port = host_.start("[::1]:0");
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = port.value();
  }
  std::shared_ptr<testing_rpc::FakeTranslit> translit_ = std::make_shared<testing_rpc::FakeTranslit>();
  rpc::ServerHost host_;
  int port_ = 0;
};

TEST_F(EndpointOwner, AnotherUsersCallIsRefusedWithStatus7BeforeTheServiceRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv";
  const std::string refused =
      "7 permission denied: this endpoint serves only the user with uid 0; the call came from uid 65534 ([::1]:";
  std::string line = run_client(port_, "nobody");
  EXPECT_EQ(line.rfind(refused, 0), 0u) << line;
  EXPECT_EQ(translit_->calls.load(), 0);
  // An unknown route gets the same answer: the stranger learns nothing.
  line = run_client(port_, "nobody", "/no.Such/Route");
  EXPECT_EQ(line.rfind(refused, 0), 0u) << line;
  // The same program as this user, on the same endpoint, is served.
  EXPECT_EQ(run_client(port_, nullptr), "0 1 languages");
  EXPECT_EQ(translit_->calls.load(), 1);
}

TEST_F(EndpointOwner, SameUserClientsAreServed) {
  EXPECT_EQ(run_client(port_, nullptr), "0 1 languages");
  // A generated stub and a raw generic call, from this process.
  auto channel = testing_rpc::test_channel(port_);
  auto stub = transliterate::Translit::NewStub(channel);
  grpc::ClientContext ctx;
  google::protobuf::Empty empty;
  transliterate::LanguagesReply reply;
  auto status = stub->ListLanguages(&ctx, empty, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.data_size(), 1);
  auto unknown = testing_rpc::raw_call(channel, "/transliterate.Translit/Nothing", {""});
  EXPECT_EQ(unknown.code, grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(translit_->calls.load(), 2);
}

// The other way round: the endpoint is held by another user, as when another
// account binds the service port before the program starts. The client
// checks the owner of the other end of its own connection before it sends a
// byte, and the command fails with a text naming that user.
class ForeignListener {
 public:
  // Forks a process that listens on [::1] as `uid`, accepts one connection
  // and counts the bytes it receives until the client goes.
  explicit ForeignListener(uid_t uid) {
    int to_parent[2];
    if (::pipe(to_parent) != 0) return;
    child_ = ::fork();
    if (child_ < 0) return;
    if (child_ == 0) {
      // Only system calls here: the parent runs other threads.
      ::close(to_parent[0]);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      socklen_t len = sizeof addr;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ::_exit(4);
      std::uint32_t port = ntohs(addr.sin6_port);
      (void)!::write(to_parent[1], &port, sizeof port);
      int conn = ::accept(fd, nullptr, nullptr);
      std::uint64_t received = 0;
      char buf[4096];
      for (;;) {
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
      }
      (void)!::write(to_parent[1], &received, sizeof received);
      ::_exit(0);
    }
    ::close(to_parent[1]);
    from_child_ = to_parent[0];
    std::uint32_t port = 0;
    if (::read(from_child_, &port, sizeof port) == sizeof port) port_ = static_cast<int>(port);
  }
  ~ForeignListener() {
    if (from_child_ >= 0) ::close(from_child_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // What the listener received, once the client has closed its connection.
  std::uint64_t received() {
    std::uint64_t n = ~0ull;
    if (::read(from_child_, &n, sizeof n) != sizeof n) return ~0ull;
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
    return n;
  }

 private:
  pid_t child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
};

TEST(EndpointHeldByAnotherUser, TheClientSendsNothingAndNamesTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ForeignListener listener(kNobody);
  ASSERT_GT(listener.port(), 0);
  const std::string address = "[::1]:" + std::to_string(listener.port());
  {
    auto client = pb::transliterate::TranslitClient::connect(rpc::endpoint_for(address));
    ASSERT_FALSE(client.ok()) << "connected to another user's endpoint";
    EXPECT_EQ(client.error().kind, rpc::ClientError::Kind::Connection);
    EXPECT_EQ(client.error().to_string(),
              "transport error: the endpoint " + address + " is held by another user (uid 65534), not by this one " +
                  "(uid 0); nothing was sent to it");
  }
  EXPECT_EQ(listener.received(), 0u);
}

TEST(EndpointHeldByAnotherUser, AnEndpointOfThisUserIsUsed) {
  rpc::ServerHost host;
  auto translit = std::make_shared<testing_rpc::FakeTranslit>();
  host.add(std::make_shared<pb::transliterate::TranslitServer>(translit));
  auto port = host.start("[::1]:0");
  ASSERT_TRUE(port.ok()) << port.error();
  auto client = pb::transliterate::TranslitClient::connect(rpc::endpoint_for("[::1]:" + std::to_string(port.value())));
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  auto reply = client->list_languages({});
  ASSERT_TRUE(reply.ok()) << reply.error().to_string();
  EXPECT_EQ(reply->message.data.size(), 1u);
}

}  // namespace
