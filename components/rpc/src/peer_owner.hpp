#pragma once
// Who owns the other end of a loopback TCP connection: the kernel keeps the
// user id of every socket, and names it by the socket's address and port.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rpc::detail {

// One end of a TCP connection.
struct SocketAddress {
  int family = 0;                       // AF_INET or AF_INET6
  std::array<unsigned char, 16> ip{};   // network order; the first 4 bytes for AF_INET
  std::uint16_t port = 0;               // host order
  bool operator==(const SocketAddress&) const = default;
};

// grpc's peer text: "ipv6:[::1]:40000" (grpc 1.51 writes the brackets as
// %5B and %5D) or "ipv4:127.0.0.1:40000". Nothing for anything else.
std::optional<SocketAddress> parse_peer(std::string_view peer);
// "[::1]:50051", "127.0.0.1:80"; nothing for a host name.
std::optional<SocketAddress> parse_address(std::string_view address);
std::string to_string(const SocketAddress& address);

struct SocketOwner {
  uid_t uid = 0;
  // 0 when no process holds the socket any more (closed, in TIME_WAIT): the
  // kernel then reports uid 0, which says nothing about who made it.
  unsigned long inode = 0;
};

enum class LookupStatus { Found, NotFound, Unavailable };

struct Lookup {
  LookupStatus status = LookupStatus::Unavailable;
  SocketOwner owner;
};

// The socket whose own end is `local` and whose other end is `remote`.
// Through the kernel's socket diagnostics (netlink): one exact look-up.
Lookup socket_owner_netlink(const SocketAddress& local, const SocketAddress& remote);
// Through /proc/net/tcp6 (or tcp): reads the table, slower.
Lookup socket_owner_proc(const SocketAddress& local, const SocketAddress& remote);
// Netlink, and the table only where netlink cannot answer.
Lookup socket_owner(const SocketAddress& local, const SocketAddress& remote);

// The ends of a connected TCP socket; nothing for any other kind of socket.
std::optional<SocketAddress> local_end(int fd);
std::optional<SocketAddress> remote_end(int fd);

// The owner of the socket at the other end of our connected socket `fd`.
// A connection the other side has not accepted yet belongs to no process
// (inode 0) and says nothing yet.
Lookup owner_of_peer(int fd);

// Why a call from `peer` to our `server` end is refused, or nothing when the
// peer's socket belongs to `uid`. Asks the kernel afresh every time: a port
// is reused by whoever connects next.
std::optional<std::string> refuse_peer(std::string_view peer, const SocketAddress& server, uid_t uid);

}  // namespace rpc::detail
