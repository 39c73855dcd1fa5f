/*
 * Sends one HTTP/2 POST over plain TCP to [::1] with nghttp2 and gathers the answer's header
 * blocks, body bytes and close code into an H2Answer. post and post_large each build a fresh
 * H2Client and call run once, which connects, registers the static callbacks with the instance as
 * user data, submits SETTINGS and the request, then alternates send, poll and recv until the
 * stream closes or anything fails. The callbacks share the instance: on_header fills current_,
 * on_frame turns it into a block, on_data appends the body, and on_close sets done_. read_body
 * streams body_ and then filler up to generated_.
 */
#pragma once
// A bare HTTP/2 client on nghttp2, for what no gRPC client sends or shows:
// odd frame flags, any "grpc-encoding", and the exact header blocks of the
// answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testing_rpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Defaults describe a stream that never ended; run returns this untouched when connect fails.
struct H2Answer {
  bool completed = false;            // the stream ended normally
  uint32_t reset_code = 0;           // RST_STREAM error code, if reset
  std::vector<Headers> blocks;       // header blocks in order
  bool end_stream_on_first = false;  // trailers-only answer
  std::string data;                  // the response body as sent

  // Returns the first match across blocks in arrival order, and "" when absent, so use has_header
  // to tell a missing header from an empty one.
  std::string header(const std::string& name) const {
    for (const auto& b : blocks)
      for (const auto& [k, v] : b)
        if (k == name) return v;
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& b : blocks)
      for (const auto& [k, v] : b)
        if (k == name) return true;
    return false;
  }
};

// One gRPC frame: flag byte, big-endian length, message.
inline std::string grpc_frame(const std::string& message, unsigned char flag = 0) {
  // Example: "abc" with flag 0 gives 00 00 00 00 03 61 62 63; in gRPC framing a flag of 1 marks a
  // compressed message.
  std::string f(5, '\0');
  f[0] = static_cast<char>(flag);
  uint32_t n = static_cast<uint32_t>(message.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f + message;
}

class H2Client {
 public:
  // POSTs `body` to `path` with the gRPC headers plus `extra`, and reads the answer.
  static H2Answer post(int port, const std::string& path, const std::string& body, Headers extra = {}) {
    // A fresh instance per call, because run leaves its session, socket and answer state behind
    // and is meant to run once.
    H2Client c;
    return c.run(port, path, body, std::move(extra));
  }
  // POSTs one frame that announces a message of `length` bytes, then sends
  // them as the server lets it, made on the fly: nothing of that size is
  // ever held here. `sent` tells how much of the body went out.
  static H2Answer post_large(int port, const std::string& path, std::uint32_t length, std::uint64_t* sent = nullptr) {
    // body_ holds only the five header bytes (flag 0 and the big-endian length), and read_body
    // produces 'a' filler for the rest; for length 1000 the total is 1005, five real bytes then
    // 1000 filler. sent_ counts bytes handed to nghttp2, so it falls short of the total when the
    // server stops reading.
    H2Client c;
    // Widened to 64 bits so that 5 plus the largest uint32 cannot wrap.
    c.generated_ = 5 + static_cast<std::uint64_t>(length);
    H2Answer a = c.run(port, path, std::string(1, '\0') + length_prefix(length), {});
    if (sent) *sent = c.sent_;
    return a;
  }

 private:
  // Same big-endian order as grpc_frame.
  static std::string length_prefix(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  }

  int fd_ = -1;
  std::uint64_t generated_ = 0;  // a body longer than body_: the rest is filler
  nghttp2_session* session_ = nullptr;
  std::string body_;
  // Advanced only by read_body; it is both the resume point into the body and the count post_large
  // reports.
  std::uint64_t sent_ = 0;
  // Stream id from nghttp2_submit_request; the callbacks ignore frames, data and closes of other
  // streams.
  int32_t stream_ = -1;
  bool done_ = false;
  H2Answer answer_;
  // Headers of the block now being received, moved into answer_.blocks when its HEADERS frame
  // completes.
  Headers current_;

  H2Answer run(int port, const std::string& path, const std::string& body, Headers extra) {
    body_ = body;
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, "::1", &addr.sin6_addr);
    // On failure the answer keeps its defaults: not completed, no blocks, reset_code 0.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return answer_;

    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &H2Client::on_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    // The instance pointer becomes user data for every callback; nghttp2 copies the callback table
    // here, so it can be deleted right after.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // The client connection must open with a SETTINGS frame; an empty one keeps every default.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);

    std::string authority = "[::1]:" + std::to_string(port);
    // Pseudo-headers plus content-type and te make this a gRPC request; `extra` is appended, so it
    // adds headers rather than replacing these.
    Headers headers{{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", authority},
                    {"content-type", "application/grpc"}, {"te", "trailers"}};
    for (auto& h : extra) headers.push_back(h);
    std::vector<nghttp2_nv> nva;
    // The name-value pairs point into `headers`, which outlives the submit call, and with
    // NGHTTP2_NV_FLAG_NONE nghttp2 copies them.
    for (auto& [k, v] : headers)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &H2Client::read_body;
    stream_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);

    // Each pass flushes everything nghttp2 may send, including body DATA that flow control allows,
    // then waits up to five seconds for input. A timeout, socket error, peer close or protocol
    // error ends the loop with done_ still false, so completed stays false.
    while (!done_) {
      if (nghttp2_session_send(session_) != 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), n) < 0) break;
    }
    nghttp2_session_del(session_);
    ::close(fd_);
    return answer_;
  }

  // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; a short write returns its
  // count and nghttp2 resends the rest, while an error makes nghttp2_session_send fail and ends
  // the loop.
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = static_cast<H2Client*>(user);
    ssize_t n = ::send(self->fd_, data, length, MSG_NOSIGNAL);
    return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
  }
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Client*>(user);
    // For post generated_ is 0, so the total is just body_'s size.
    const std::uint64_t total = std::max<std::uint64_t>(self->body_.size(), self->generated_);
    // `length` is what this DATA frame may carry under frame size and flow control, so a large
    // body goes out over many calls.
    size_t n = static_cast<size_t>(std::min<std::uint64_t>(length, total - self->sent_));
    for (size_t i = 0; i < n; ++i) {
      std::uint64_t at = self->sent_ + i;
      buf[i] = at < self->body_.size() ? static_cast<uint8_t>(self->body_[at]) : 'a';
    }
    self->sent_ += n;
    // With an empty body the total is 0 and the first call sends an empty DATA frame carrying EOF.
    if (self->sent_ == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    self->current_.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  // Collected headers are kept only when a HEADERS frame for our stream completes.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == self->stream_) {
      // Set only from the first block: a first block that also ends the stream is a trailers-only
      // answer.
      if (self->answer_.blocks.empty()) self->answer_.end_stream_on_first = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      // Clearing after the move leaves current_ empty for the next block.
      self->answer_.blocks.push_back(std::move(self->current_));
      self->current_.clear();
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<H2Client*>(user);
    // The body is kept raw, including each gRPC frame's five-byte prefix.
    if (stream == self->stream_) self->answer_.data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t stream, uint32_t error_code, void* user) {
    auto* self = static_cast<H2Client*>(user);
    if (stream == self->stream_) {
      self->done_ = true;
      self->answer_.reset_code = error_code;
      // Error code 0 means the stream closed normally; a nonzero code, for example from
      // RST_STREAM, is kept and marks the answer as not completed.
      self->answer_.completed = error_code == 0;
    }
    return 0;
  }
};

}  // namespace testing_rpc
