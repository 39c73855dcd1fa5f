/*
 * Serves a folder over HTTP/1.1 with the addresses and headers described in the header. Hub::start
 * binds the socket and starts an acceptor thread running accept_loop. Each accepted socket gets
 * its own thread running serve_connection, which parses request heads, answers through route and
 * write_answer, and records every request in the log. File digests are cached per path under
 * digest_mu, the open connections and the threads waiting to be joined are kept under conn_mu, and
 * the log is kept under log_mu. stop sets `stopping`, shuts down the listener and every socket,
 * and joins every thread before the Impl can go away.
 */
#include "test_hub/hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace test_hub {

namespace fs = std::filesystem;

namespace {

// 10 << 20 is 10 MiB; at this size a file counts as large whatever its extension.
constexpr std::uintmax_t kLargeFileBytes = 10ull << 20;
// A request head that grows past this without its blank line ends the connection without an
// answer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Buffer size for both hashing and sending files; a paced body is further cut into smaller slices.
constexpr std::size_t kSendBlock = 1 << 20;

// Two lowercase digits per byte, high nibble first: 0xA7 gives "a7".
std::string hex(const unsigned char* data, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

struct Digests {
  std::string sha256;    // of the content
  std::string git_blob;  // SHA-1 of "blob <size>\0" + content
};

// Both digests of a file in one pass; nothing when it cannot be read.
std::optional<Digests> digest_file(const fs::path& path, std::uintmax_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* a = EVP_MD_CTX_new();
  EVP_MD_CTX* b = EVP_MD_CTX_new();
  EVP_DigestInit_ex(a, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(b, EVP_sha1(), nullptr);
  std::string header = "blob " + std::to_string(size);
  // size() + 1 takes in the terminating NUL that std::string keeps after its data, so a 3-byte
  // file is hashed as "blob 3\0" followed by its content, the same input git_blob_id builds.
  EVP_DigestUpdate(b, header.data(), header.size() + 1);  // with its NUL
  std::vector<char> buf(kSendBlock);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error still falls through to finalizing and freeing both contexts before nothing is
    // returned.
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(a, buf.data(), static_cast<std::size_t>(n));
    EVP_DigestUpdate(b, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Digests d;
  EVP_DigestFinal_ex(a, out, &len);
  d.sha256 = hex(out, len);
  EVP_DigestFinal_ex(b, out, &len);
  d.git_blob = hex(out, len);
  EVP_MD_CTX_free(a);
  EVP_MD_CTX_free(b);
  if (!ok) return std::nullopt;
  return d;
}

std::string sha1_hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha1(), nullptr);
  return hex(out, len);
}

std::string git_blob_id(const std::string& content) {
  std::string blob = "blob " + std::to_string(content.size());
  blob += '\0';
  return sha1_hex(blob + content);
}

int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both hex digits must lie inside the string: a trailing "%4" is refused, while "%41" decodes
    // to 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = from_hex(s[i + 1]), l = from_hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

// Escapes what a path segment cannot hold as it is.
std::string percent_encode_path(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // '/' is kept so a repository path keeps its separators; "a b.bin" becomes "a%20b.bin".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A relative path of plain names: no empty, "." or ".." segment, no NUL or backslash.
bool safe_relative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t start = 0;
  // Looping while start <= size makes a trailing slash yield a last, empty segment, so "a/" fails,
  // as does "a//b".
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return p.find('\0') == std::string_view::npos && p.find('\\') == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short sends
    // are resumed from where they stopped.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // a body held in memory
  std::optional<fs::path> file;     // or a file streamed from disk
  std::uintmax_t file_size = 0;
};

// A null code leaves out the X-Error-Code header.
Answer error_answer(int status, const char* reason, const char* code, const std::string& message) {
  Answer a;
  a.status = status;
  a.reason = reason;
  if (code) a.headers.emplace_back("X-Error-Code", code);
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = message + "\n";
  return a;
}

// Whether the hub keeps `file` (of `size` bytes) in large-file storage.
bool is_large_file(const fs::path& file, std::uintmax_t size) {
  static const char* const kExtensions[] = {".safetensors", ".bin", ".model", ".msgpack", ".h5", ".ot",
                                            ".pt",          ".pth", ".onnx",  ".zip",     ".gz", ".npz"};
  // The size test comes first. Otherwise the extension must match exactly and by case, so a
  // "w.BIN" under 10 MiB is served directly.
  if (size >= kLargeFileBytes) return true;
  const std::string ext = file.extension().string();
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

}  // namespace

// How much of one answer's body has been sent since it began.
struct Pace {
  // When the first byte of the body became due; sending times are reckoned from it.
  std::chrono::steady_clock::time_point start;
  // Bytes of this answer's body sent so far, across every send_body call for it.
  std::uint64_t sent;
};

struct Hub::Impl {
  HubOptions options;
  int listen_fd = -1;
  int port = 0;
  // Read by the acceptor, by every connection thread and by paced sends, so that each of them
  // winds down.
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  std::mutex conn_mu;
  // Keyed by socket number; each connection thread erases its own entry when it ends.
  std::map<int, std::thread> connections;  // by socket
  // A thread cannot join itself, so it moves its handle here; the acceptor joins these on its next
  // accept, and stop joins them at shutdown.
  std::vector<std::thread> finished;       // threads whose connection ended, to be joined

  mutable std::mutex log_mu;
  std::vector<RequestRecord> log;

  std::mutex digest_mu;
  // A cached digest pair, valid while the device, inode, size and modification time are unchanged.
  struct Known {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_ns;
    Digests digests;
  };
  std::map<std::string, Known> digests;

  std::optional<Digests> digests_of(const fs::path& path, const struct stat& st) {
    // Nanoseconds since the epoch: 5 s and 20 ns give 5000000020.
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    {
      std::lock_guard lock(digest_mu);
      auto it = digests.find(path.string());
      if (it != digests.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
          it->second.size == st.st_size && it->second.mtime_ns == mtime) {
        return it->second.digests;
      }
    }
    // Hashing happens without the lock so other connections are not held up; two threads may hash
    // the same file, and the later store wins.
    auto d = digest_file(path, static_cast<std::uintmax_t>(st.st_size));
    if (!d) return std::nullopt;
    std::lock_guard lock(digest_mu);
    digests[path.string()] = Known{st.st_dev, st.st_ino, st.st_size, mtime, *d};
    return d;
  }

  // The repository's commit: stands for the names, sizes and times of its files.
  std::string repo_commit(const fs::path& repo_dir) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(repo_dir, fs::directory_options::follow_directory_symlink, ec), end;
         !ec && it != end; it.increment(ec)) {
      struct stat st;
      // stat follows symlinks, so linked fixture files count with their target's size and time.
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      entries.push_back(fs::relative(it->path(), repo_dir, ec).string() + ":" + std::to_string(st.st_size) + ":" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
    }
    // Sorting makes the commit independent of listing order, and hashing the folder's own path in
    // gives two repositories with identical files different commits.
    std::sort(entries.begin(), entries.end());
    std::string all = repo_dir.string();
    for (auto& e : entries) all += "\n" + e;
    return sha1_hex(all);
  }

  Answer serve_file(const fs::path& path, const struct stat& st, const Digests& d, bool by_content) {
    Answer a;
    a.headers.emplace_back("Content-Type", "application/octet-stream");
    // Answers from /cdn carry the SHA-256; direct repository answers carry the git blob id.
    a.headers.emplace_back("ETag", "\"" + (by_content ? d.sha256 : d.git_blob) + "\"");
    a.headers.emplace_back("Accept-Ranges", "none");
    a.file = path;
    a.file_size = static_cast<std::uintmax_t>(st.st_size);
    return a;
  }

  Answer route(const std::string& target) {
    std::string_view raw_path = target;
    // The query is dropped before decoding, though the log keeps the target as sent.
    if (auto q = raw_path.find('?'); q != std::string_view::npos) raw_path = raw_path.substr(0, q);
    auto decoded = percent_decode(raw_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') {
      return error_answer(400, "Bad Request", nullptr, "bad request target");
    }
    const std::string path = *decoded;

    // The large-file storage: the target of the redirects below.
    if (path.rfind("/cdn/", 0) == 0) {
      // "/cdn/" is five characters; the rest is a path relative to the root itself, e.g.
      // "facebook/bart-large-cnn/model.bin".
      std::string rel = path.substr(5);
      if (!safe_relative(rel)) return error_answer(400, "Bad Request", nullptr, "bad path");
      fs::path file = options.root / rel;
      struct stat st;
      if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return error_answer(404, "Not Found", "EntryNotFound", "no such file");
      }
      auto d = digests_of(file, st);
      if (!d) return error_answer(500, "Internal Server Error", nullptr, "cannot read the file");
      return serve_file(file, st, *d, true);
    }

    // /<repo>/resolve/main/<file>, /<repo>/raw/main/<file>; <repo> is one or
    // two names, or "datasets/" and two names.
    bool raw = false;
    std::size_t at = std::string::npos;
    std::size_t marker_len = 0;
    // The earliest marker wins: "/a/raw/main/x/resolve/main/y" is a raw request for file
    // "x/resolve/main/y" of repository "a".
    for (const auto& [marker, is_raw] : {std::pair<std::string_view, bool>{"/resolve/main/", false},
                                         std::pair<std::string_view, bool>{"/raw/main/", true}}) {
      std::size_t pos = path.find(marker);
      if (pos != std::string::npos && pos < at) {
        at = pos;
        raw = is_raw;
        marker_len = marker.size();
      }
    }
    if (at == std::string::npos) return error_answer(404, "Not Found", nullptr, "no such address");
    // "/facebook/bart-large-cnn/resolve/main/config.json" gives repo "facebook/bart-large-cnn",
    // file "config.json" and two segments.
    const std::string repo = path.substr(1, at - 1);
    const std::string rel = path.substr(at + marker_len);
    const auto segments = std::count(repo.begin(), repo.end(), '/') + 1;
    const bool dataset = repo.rfind("datasets/", 0) == 0;
    // A dataset must be exactly "datasets/<account>/<repo>"; any other repository is one or two
    // names.
    if (!safe_relative(repo) || !safe_relative(rel) || (dataset ? segments != 3 : segments > 2)) {
      return error_answer(400, "Bad Request", nullptr, "bad repository or file name");
    }
    const fs::path repo_dir = options.root / repo;
    std::error_code ec;
    if (!fs::is_directory(repo_dir, ec)) {
      // A missing repository gets 401 with RepositoryNotFound, distinct from the 404 with
      // EntryNotFound for a missing file.
      return error_answer(401, "Unauthorized", "RepositoryNotFound", "Repository not found");
    }
    const fs::path file = repo_dir / rel;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return error_answer(404, "Not Found", "EntryNotFound", "Entry not found");
    }
    auto d = digests_of(file, st);
    if (!d) return error_answer(500, "Internal Server Error", nullptr, "cannot read the file");
    // The commit is worked out afresh on each request by walking the whole repository.
    const std::string commit = repo_commit(repo_dir);
    const bool large = is_large_file(file, static_cast<std::uintmax_t>(st.st_size));

    Answer a;
    if (!large) {
      a = serve_file(file, st, *d, false);
    } else if (raw) {
      // What git holds for a large file: its pointer.
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      // The pointer text names the content's SHA-256 and size; its own ETag is the git blob id of
      // that text.
      a.body = "version https://git-lfs.github.com/spec/v1\noid sha256:" + d->sha256 + "\nsize " +
               std::to_string(st.st_size) + "\n";
      a.headers.emplace_back("ETag", "\"" + git_blob_id(a.body) + "\"");
    } else {
      a.status = 302;
      a.reason = "Found";
      // The path was decoded above, so it is encoded again: a name with a space goes out with %20,
      // which /cdn decodes back.
      a.headers.emplace_back("Location", "/cdn/" + percent_encode_path(repo + "/" + rel));
      a.headers.emplace_back("X-Linked-Etag", "\"" + d->sha256 + "\"");
      a.headers.emplace_back("X-Linked-Size", std::to_string(st.st_size));
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      a.body = "Found. Redirecting to /cdn/" + percent_encode_path(repo + "/" + rel) + "\n";
    }
    // All three kinds of answer get the commit.
    a.headers.emplace_back("X-Repo-Commit", commit);
    return a;
  }

  // Sends a piece of a body, at the paced rate when there is one: in slices of a twentieth
  // of a second's worth, each sent once the bytes before it are due.
  bool send_body(int fd, const char* data, std::size_t n, Pace& pace) {
    if (options.bytes_per_second == 0) return send_all(fd, data, n);
    // At 1000 bytes a second a slice is 50 bytes; the floor of 1 keeps rates under 20 from giving
    // empty slices.
    const std::size_t slice = static_cast<std::size_t>(std::max<std::uint64_t>(1, options.bytes_per_second / 20));
    while (n > 0) {
      // Checked between slices so stop can cut a slow body short.
      if (stopping) return false;
      // The due time counts every byte of this answer sent so far: at 1000 bytes a second, once
      // 150 bytes are out the next slice waits until 150 ms after the start.
      const auto due = pace.start + std::chrono::microseconds(pace.sent * 1000000 / options.bytes_per_second);
      std::this_thread::sleep_until(due);
      const std::size_t take = std::min(slice, n);
      if (!send_all(fd, data, take)) return false;
      pace.sent += take;
      data += take;
      n -= take;
    }
    return true;
  }

  // Writes the status line, the headers and (except for HEAD) the body.
  bool write_answer(int fd, const Answer& a, bool head, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
    // Content-Length comes from the size seen when routing, and HEAD answers carry it too.
    const std::uintmax_t length = a.file ? a.file_size : a.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!send_all(fd, out.data(), out.size())) return false;
    // One Pace for the whole body, so the rate holds across the file's 1 MiB blocks and not just
    // within each.
    Pace pace{std::chrono::steady_clock::now(), 0};
    if (!head && !a.file) return send_body(fd, a.body.data(), a.body.size(), pace);
    if (head || !a.file) return true;
    int file = ::open(a.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    std::vector<char> buf(kSendBlock);
    std::uintmax_t left = a.file_size;
    bool ok = true;
    off_t offset = 0;
    while (left > 0 && ok) {
      // pread with its own offset reads each block at a known position in the file.
      ssize_t n = ::pread(file, buf.data(), static_cast<std::size_t>(std::min<std::uintmax_t>(left, buf.size())), offset);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank while being sent: the answer cannot be completed.
      if (n <= 0) {
        ok = false;
        break;
      }
      ok = send_body(fd, buf.data(), static_cast<std::size_t>(n), pace);
      left -= static_cast<std::uintmax_t>(n);
      offset += n;
    }
    ::close(file);
    return ok;
  }

  void serve_connection(int fd) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      std::size_t end;
      // Bytes after the blank line (a request body or a pipelined next request) stay in `buffer`
      // for the next round.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeaderBytes) return;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buffer.substr(0, end);
      // The 4 skips the "\r\n\r\n" itself.
      buffer.erase(0, end + 4);

      std::size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      std::string method, target, version;
      {
        std::size_t a = request_line.find(' ');
        std::size_t b = a == std::string::npos ? a : request_line.find(' ', a + 1);
        if (a == std::string::npos || b == std::string::npos) {
          // A request line without two spaces gets a 400 and the connection is closed.
          write_answer(fd, error_answer(400, "Bad Request", nullptr, "bad request line"), false, false);
          return;
        }
        method = request_line.substr(0, a);
        target = request_line.substr(a + 1, b - a - 1);
        version = request_line.substr(b + 1);
      }
      // HTTP/1.1 keeps the connection by default and any other version closes it, unless a
      // Connection header says otherwise.
      bool keep_alive = version == "HTTP/1.1";
      std::uintmax_t body_length = 0;
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string_view line(head.data() + pos, e - pos);
        pos = e + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (iequals(name, "connection")) {
          if (iequals(value, "close")) keep_alive = false;
          if (iequals(value, "keep-alive")) keep_alive = true;
        } else if (iequals(name, "content-length")) {
          // A value that is not a number gives 0, so no body is skipped.
          body_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        }
      }
      // A request body means nothing here; it is read past.
      while (body_length > 0) {
        if (!buffer.empty()) {
          std::size_t take = static_cast<std::size_t>(std::min<std::uintmax_t>(body_length, buffer.size()));
          buffer.erase(0, take);
          body_length -= take;
          continue;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }

      Answer answer;
      if (method != "GET" && method != "HEAD") {
        answer = error_answer(405, "Method Not Allowed", nullptr, "only GET and HEAD");
        answer.headers.emplace_back("Allow", "GET, HEAD");
      } else {
        answer = route(target);
      }
      {
        std::lock_guard lock(log_mu);
        // The status is logged before the answer is written, so it is recorded even if sending
        // then fails.
        log.push_back(RequestRecord{method, target, answer.status});
      }
      // The connection ends on a failed write or when it is not kept alive.
      if (!write_answer(fd, answer, method == "HEAD", keep_alive) || !keep_alive) return;
    }
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // stop's shutdown of the listener makes accept fail; `stopping` is checked first so that
        // failure ends the loop.
        if (stopping) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: wait a little and go on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (stopping) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(conn_mu);
      // Handles of ended connections are joined here, under conn_mu, which the ending threads also
      // take before moving themselves here.
      for (auto& t : finished) t.join();
      finished.clear();
      // stop may begin between accept and this lock; the new socket is then closed unserved.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.emplace(fd, std::thread([this, fd] {
        serve_connection(fd);
        // The thread erases its own entry before closing its socket, so the socket number cannot
        // be reused by a new accept while it is still a key, where emplace would not insert.
        std::lock_guard l(conn_mu);
        auto it = connections.find(fd);
        if (it != connections.end()) {
          finished.push_back(std::move(it->second));
          connections.erase(it);
        }
        ::close(fd);
      }));
    }
  }

  void stop() {
    // exchange makes every call after the first return at once, including the destructor's after
    // an explicit stop.
    if (stopping.exchange(true)) return;
    ::shutdown(listen_fd, SHUT_RDWR);
    // Joining the acceptor first means no connection is added after this point.
    if (acceptor.joinable()) acceptor.join();
    ::close(listen_fd);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(conn_mu);
      // Shutting each socket wakes its thread out of recv or send; the threads close their own
      // sockets.
      for (auto& [fd, t] : connections) ::shutdown(fd, SHUT_RDWR);
    }
    // Each connection thread moves itself to `finished` on its way out.
    for (;;) {
      {
        std::lock_guard lock(conn_mu);
        for (auto& t : finished) threads.push_back(std::move(t));
        finished.clear();
        if (connections.empty()) break;
      }
      // Polls until every connection thread has moved its handle over.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Joined outside the lock, since ending threads take conn_mu on their way out.
    for (auto& t : threads) t.join();
  }
};

runtime::Result<std::unique_ptr<Hub>, std::string> Hub::start(HubOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::error_code ec;
  if (!fs::is_directory(impl->options.root, ec)) {
    return runtime::err("the hub's folder is not a directory: " + impl->options.root.string());
  }
  const std::string& host = impl->options.host;
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // Any colon marks the host as an IPv6 literal; inet_pton takes only address literals, not host
  // names.
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(impl->options.port));
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return runtime::err("not an IP address: " + host);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(impl->options.port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return runtime::err("not an IP address: " + host);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return runtime::err(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 128) != 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return runtime::err("cannot listen on " + host + ":" + std::to_string(impl->options.port) + ": " + e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  impl->port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->listen_fd = fd;
  // The acceptor holds a plain pointer; this is valid because the destructor's stop joins it
  // before the Impl is freed.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<Hub>(new Hub(std::move(impl)));
}

Hub::Hub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hub::~Hub() { stop(); }

int Hub::port() const { return impl_->port; }

std::string Hub::url() const {
  const std::string& h = impl_->options.host;
  return "http://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(impl_->port);
}

void Hub::stop() { impl_->stop(); }

std::vector<RequestRecord> Hub::requests() const {
  std::lock_guard lock(impl_->log_mu);
  // The log is copied out under its lock, so callers get a snapshot.
  return impl_->log;
}

void Hub::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log.clear();
}

}  // namespace test_hub
