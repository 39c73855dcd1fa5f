/*
 * Decides which local user owns the far end of a loopback TCP connection, and whether a call is
 * refused because of it. Address strings and grpc peer text are parsed into SocketAddress values.
 * The owner is then looked up by exact address pair: first through a per-thread netlink sock_diag
 * socket, and through the /proc/net/tcp table only when netlink gives no answer. refuse_peer
 * chains the parsing, the lookup and a uid comparison into a refusal message. A process-wide
 * sequence counter tags each netlink question so that stale answers can be skipped.
 */
#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace rpc::detail {
namespace {

// The port must be one to five decimal digits and at most 65535, so "65536" and "" both fail. IPv6
// is tried before IPv4; an IPv4 address fills only the first 4 of the 16 zeroed ip bytes.
std::optional<SocketAddress> parse_host_port(std::string_view host, std::string_view port_text) {
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  SocketAddress out;
  out.port = static_cast<std::uint16_t>(port);
  std::string h(host);
  if (inet_pton(AF_INET6, h.c_str(), out.ip.data()) == 1) {
    out.family = AF_INET6;
  } else if (inet_pton(AF_INET, h.c_str(), out.ip.data()) == 1) {
    out.family = AF_INET;
  } else {
    return std::nullopt;
  }
  return out;
}

bool unspecified(const SocketAddress& a) {
  std::size_t n = a.family == AF_INET6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (a.ip[i] != 0) return false;
  return true;
}

// One netlink socket per thread, kept open: making one costs more than the
// question. Only the socket is kept; every answer is asked for afresh and
// matched to its question by sequence number.
class NetlinkSocket {
 public:
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return fd_; }
  // After a failed exchange the socket may hold a late answer: start afresh.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  }

 private:
  int fd_;
};

// Shared by all threads. Only distinctness matters, so relaxed increments are enough; the values
// start at 1.
std::atomic<std::uint32_t> next_sequence{1};

}  // namespace

// Splitting at the last colon keeps IPv6 colons in the host, so "[::1]:50051" gives host "::1" and
// port "50051". "[]:80" leaves an empty host, which inet_pton rejects.
std::optional<SocketAddress> parse_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets before the port
  }
  return parse_host_port(host, address.substr(colon + 1));
}

std::optional<SocketAddress> parse_peer(std::string_view peer) {
  std::string_view rest;
  int family;
  if (peer.starts_with("ipv6:")) {
    rest = peer.substr(5);
    family = AF_INET6;
  } else if (peer.starts_with("ipv4:")) {
    rest = peer.substr(5);
    family = AF_INET;
  } else {
    return std::nullopt;
  }
  std::string text;
  // Only %5B and %5D are decoded, in either case, so "ipv6:%5B::1%5D:40000" becomes "[::1]:40000".
  // Any other escape is kept literally and then fails to parse.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest.substr(i, 3) == "%5B" || rest.substr(i, 3) == "%5b") {
      text += '[';
      i += 2;
    } else if (rest.substr(i, 3) == "%5D" || rest.substr(i, 3) == "%5d") {
      text += ']';
      i += 2;
    } else {
      text += rest[i];
    }
  }
  auto out = parse_address(text);
  // The prefix must agree with the address, so "ipv4:[::1]:1" is rejected.
  if (!out || out->family != family) return std::nullopt;
  return out;
}

std::string to_string(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = "";
  inet_ntop(a.family, a.ip.data(), buf, sizeof buf);
  // Brackets are added around IPv6 so the text parses back through parse_address, as in
  // "[::1]:40000".
  if (a.family == AF_INET6) return "[" + std::string(buf) + "]:" + std::to_string(a.port);
  return std::string(buf) + ":" + std::to_string(a.port);
}

namespace {

// A failed send or receive, or a malformed answer, returns the default Lookup, which is
// Unavailable. ENOENT, NLMSG_DONE or an answer for another pair gives NotFound. Only a matching
// inet_diag_msg gives Found.
Lookup ask_netlink(int fd, const SocketAddress& local, const SocketAddress& remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  const std::uint32_t sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up the one socket of this address pair.
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so a socket in any TCP state matches, including one that is no longer
  // held by a process.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(local.port);
  message.request.id.idiag_dport = htons(remote.port);
  const std::size_t ip_bytes = local.family == AF_INET6 ? 16 : 4;
  std::memcpy(message.request.id.idiag_src, local.ip.data(), ip_bytes);
  std::memcpy(message.request.id.idiag_dst, remote.ip.data(), ip_bytes);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  // A short or failed send counts as Unavailable, which makes the caller reset the socket.
  if (sent != static_cast<ssize_t>(sizeof message)) return {};

  // The buffer is aligned so its bytes can be walked as nlmsghdr records.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    // The kernel has queued its answer before sendto returns: nothing to wait for.
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // With MSG_DONTWAIT, an empty queue fails with EAGAIN and the result is Unavailable. EINTR
    // alone retries.
    if (got <= 0) return {};
    auto length = static_cast<unsigned>(got);
    // If a datagram held only stale messages, the loop ends without returning and the outer loop
    // reads the next datagram.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_seq != sequence) continue;  // left over from an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold nlmsgerr is treated as Unavailable rather than read
        // past its end.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
        int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        // ENOENT: no such socket. Anything else (no diagnostics for TCP in
        // this kernel, not allowed here) leaves the question open.
        if (error == ENOENT) return {LookupStatus::NotFound, {}};
        return {};
      }
      if (h->nlmsg_type == NLMSG_DONE) return {LookupStatus::NotFound, {}};
      // Any other message type, or a truncated diag message, leaves the question unanswered.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel answers for the pair asked about; make sure of it.
      if (found->idiag_family != local.family || ntohs(found->id.idiag_sport) != local.port ||
          ntohs(found->id.idiag_dport) != remote.port ||
          std::memcmp(found->id.idiag_src, local.ip.data(), ip_bytes) != 0 ||
          std::memcmp(found->id.idiag_dst, remote.ip.data(), ip_bytes) != 0)
        return {LookupStatus::NotFound, {}};
      return {LookupStatus::Found,
              {static_cast<uid_t>(found->idiag_uid), static_cast<unsigned long>(found->idiag_inode)}};
    }
  }
}

}  // namespace

// Mismatched families cannot name one socket, so the answer is NotFound without asking the kernel.
// If the socket failed to open, creation is retried once per call. If it still fails, the result
// is Unavailable, so socket_owner falls back to the table.
Lookup socket_owner_netlink(const SocketAddress& local, const SocketAddress& remote) {
  if (local.family != remote.family) return {LookupStatus::NotFound, {}};
  thread_local NetlinkSocket sock;
  if (sock.fd() < 0) sock.reset();
  if (sock.fd() < 0) return {};
  Lookup found = ask_netlink(sock.fd(), local, remote);
  if (found.status == LookupStatus::Unavailable) sock.reset();
  return found;
}

namespace {

// An address of the table: the 32-bit words of the address in the kernel's
// byte order, each as 8 hex digits, then ':' and the port as 4 hex digits.
bool parse_table_address(std::string_view text, int family, SocketAddress& out) {
  std::size_t words = family == AF_INET6 ? 4 : 1;
  // For example, IPv4 "0100007F:0050" is 8 + 5 = 13 characters, and IPv6 is 32 + 5 = 37.
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  auto hex = [](std::string_view digits, std::uint32_t& value) {
    value = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  };
  out.family = family;
  out.ip.fill(0);
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t word;
    if (!hex(text.substr(w * 8, 8), word)) return false;
    // Copying the word in host order restores the network byte order. On a little-endian host,
    // "0100007F" is 0x0100007F, stored as bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(out.ip.data() + w * 4, &word, 4);  // the kernel printed it in its own order
  }
  std::uint32_t port;
  if (!hex(text.substr(words * 8 + 1, 4), port)) return false;
  // The port is printed as its value, so "0050" becomes 80 with no byte swap.
  out.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

Lookup socket_owner_proc(const SocketAddress& local, const SocketAddress& remote) {
  if (local.family != remote.family) return {LookupStatus::NotFound, {}};
  // The "e" mode flag opens the file close-on-exec. A file that cannot be opened gives
  // Unavailable.
  std::FILE* f = std::fopen(local.family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
  if (!f) return {};
  char line[512];
  bool header = true;
  Lookup result{LookupStatus::NotFound, {}};
  while (std::fgets(line, sizeof line, f)) {
    if (header) {
      header = false;
      continue;
    }
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    char local_text[64], remote_text[64];
    unsigned state, uid;
    unsigned long inode;
    // Fewer than five converted fields means the line is skipped. The skipped fields are sl,
    // tx:rx, tr:when, retrnsmt and timeout.
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %u %*s %lu", local_text, remote_text, &state, &uid,
                    &inode) != 5)
      continue;
    SocketAddress l, r;
    if (!parse_table_address(local_text, local.family, l) || !parse_table_address(remote_text, local.family, r))
      continue;
    // Equality compares the family, all 16 ip bytes and the port. The IPv4 tails are zero on both
    // sides, because every parser here zero-fills them. The first matching row wins.
    if (l == local && r == remote) {
      result = {LookupStatus::Found, {static_cast<uid_t>(uid), inode}};
      break;
    }
  }
  std::fclose(f);
  return result;
}

// Only Unavailable falls through to the table; a NotFound from netlink is final.
Lookup socket_owner(const SocketAddress& local, const SocketAddress& remote) {
  Lookup found = socket_owner_netlink(local, remote);
  if (found.status != LookupStatus::Unavailable) return found;
  return socket_owner_proc(local, remote);
}

namespace {

// Any family other than IPv4 or IPv6, such as a Unix socket, gives nothing.
std::optional<SocketAddress> from_sockaddr(const sockaddr_storage& ss) {
  SocketAddress out;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    out.family = AF_INET6;
    std::memcpy(out.ip.data(), &a.sin6_addr, 16);
    out.port = ntohs(a.sin6_port);
    return out;
  }
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    out.family = AF_INET;
    std::memcpy(out.ip.data(), &a.sin_addr, 4);
    out.port = ntohs(a.sin_port);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SocketAddress> local_end(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

std::optional<SocketAddress> remote_end(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return from_sockaddr(ss);
}

Lookup owner_of_peer(int fd) {
  auto ours = local_end(fd);
  auto theirs = remote_end(fd);
  if (!ours || !theirs) return {LookupStatus::NotFound, {}};
  // Their socket is the one whose own end is our remote end.
  return socket_owner(*theirs, *ours);
}

std::optional<std::string> refuse_peer(std::string_view peer, const SocketAddress& server, uid_t uid) {
  const std::string refusal = "permission denied: this endpoint serves only the user with uid " + std::to_string(uid);
  auto caller = parse_peer(peer);
  if (!caller) return refusal + "; the call came from " + std::string(peer) + ", whose user cannot be told";
  SocketAddress ours = server;
  // Listening on every address: a loopback caller reached the one it came from.
  if (unspecified(ours)) {
    ours.family = caller->family;
    ours.ip = caller->ip;
  }
  Lookup found = socket_owner(*caller, ours);
  // NotFound, Unavailable and an inode of 0 are all refused. Without the inode check, the uid 0
  // reported for an orphaned socket would pass when the served uid is 0.
  if (found.status != LookupStatus::Found || found.owner.inode == 0)
    return refusal + "; the caller's socket " + to_string(*caller) + " belongs to no user this host can name";
  if (found.owner.uid != uid)
    return refusal + "; the call came from uid " + std::to_string(found.owner.uid) + " (" + to_string(*caller) + ")";
  return std::nullopt;
}

}  // namespace rpc::detail
