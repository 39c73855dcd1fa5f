// The server's gRPC framing and route dispatch on whatever a client sends:
// a real ServerHost with the six generated servers (over stand-in services
// that echo their requests), reached through a bare HTTP/2 client that sends
// the fuzzer's path, headers and request body as they are, gRPC frames and
// all. Every request is answered, with a status; a status of 0 comes with
// one reply that the route's reply reader accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/pb/language_detection.hpp"
#include "rpc/pb/ner.hpp"
#include "rpc/pb/summarization.hpp"
#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/pb/transliterate.hpp"
#include "rpc/server.hpp"

namespace {

// Any broken expectation aborts, which libFuzzer records as a crash together with the input that
// caused it.
[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "grpc_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Wraps a message into a successful Reply, with the Response's second member value-initialized.
template <class T>
rpc::Reply<T> ok(T message) {
  return rpc::Response<T>{std::move(message), {}};
}

// Stand-in services: each reply is made of the request, so the writers and
// the client side's reader see the fuzzer's values.
struct Translation final : pb::translation::Translation {
  // Echoes the text back and joins the two language codes, so the reply's strings and sizes all
  // come from the fuzzed request.
  rpc::Reply<pb::translation::TranslationReply> translate(rpc::Request<pb::translation::TranslationRequest> r) const override {
    auto& m = r.message;
    return ok(pb::translation::TranslationReply{{{m.text, m.from + m.to}}, m.to.size(), m.text.size()});
  }
  rpc::Reply<pb::translation::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty>) const override {
    return ok(pb::translation::LanguagesReply{{{"French", "fra"}}});
  }
};

struct Summarization final : pb::summarization::Summarization {
  rpc::Reply<pb::summarization::SummarizationReply> summarize(rpc::Request<pb::summarization::SummarizationRequest> r) const override {
    // A model of "fail" becomes an internal error status carrying the request text, so inputs can
    // also reach the server's error path.
    if (r.message.model == "fail") return runtime::err(rpc::Status::internal("unknown model: " + r.message.text));
    return ok(pb::summarization::SummarizationReply{r.message.model + r.message.text, 0, r.message.text.size()});
  }
};

struct EntityRecognition final : pb::ner::EntityRecognition {
  rpc::Reply<pb::ner::EntityRecognitionReply> recognize(rpc::Request<pb::ner::EntityRecognitionRequest> r) const override {
    // The score is written as negative zero.
    return ok(pb::ner::EntityRecognitionReply{{{r.message.language, r.message.text, -0.0}}});
  }
  rpc::Reply<pb::ner::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty>) const override {
    return ok(pb::ner::LanguagesReply{{{"English", "eng"}}});
  }
};

struct LanguageDetection final : pb::language_detection::LanguageDetection {
  rpc::Reply<pb::language_detection::LanguageDetectReply> detect_language(
      rpc::Request<pb::language_detection::LanguageDetectRequest> r) const override {
    // An empty text leaves the optional field unset, so replies both with and without it reach the
    // writer.
    if (r.message.text.empty()) return ok(pb::language_detection::LanguageDetectReply{std::nullopt, 0, 0});
    return ok(pb::language_detection::LanguageDetectReply{r.message.text, 0, r.message.text.size()});
  }
  rpc::Reply<pb::language_detection::LanguageManyDetectReply> detect_languages(
      rpc::Request<pb::language_detection::LanguageDetectRequest> r) const override {
    // The per-result length is narrowed to 32 bits, while the outer size keeps its full width.
    return ok(pb::language_detection::LanguageManyDetectReply{
        {{r.message.text, 0, static_cast<std::uint32_t>(r.message.text.size())}}, 0, r.message.text.size()});
  }
};

struct Translit final : pb::transliterate::Translit {
  rpc::Reply<pb::transliterate::TranslitReply> transliterate(rpc::Request<pb::transliterate::TranslitRequest> r) const override {
    pb::transliterate::TranslitReply reply;
    // One result per requested text, so a request with no texts yields an empty reply.
    for (auto& t : r.message.texts) reply.data.push_back({{{"greek", "el", t}}, t});
    return ok(std::move(reply));
  }
  rpc::Reply<pb::transliterate::TranslitReply> transliterate_reverse(
      rpc::Request<pb::transliterate::TranslitReverseRequest> r) const override {
    pb::transliterate::TranslitReply reply;
    for (auto& t : r.message.texts) reply.data.push_back({{}, t + r.message.from_language});
    return ok(std::move(reply));
  }
  rpc::Reply<pb::transliterate::LanguagesReply> list_languages(rpc::Request<pb::google::protobuf::Empty>) const override {
    return ok(pb::transliterate::LanguagesReply{{{"greek", "el"}}});
  }
};

struct TextExtract final : pb::text_extract::TextExtract {
  rpc::Reply<pb::text_extract::TextExtractReply> extract_text(rpc::Request<pb::text_extract::TextExtractRequest> r) const override {
    // Echoes the requested path in two fields, with a constant 7 alongside the first.
    return ok(pb::text_extract::TextExtractReply{{{7, r.message.path}}, r.message.path});
  }
};

// A served path paired with a check that reply bytes decode as that route's reply type.
struct Route {
  std::string_view path;
  bool (*reply_reads)(std::string_view);
};

template <class Reply>
bool reads(std::string_view bytes) {
  return Reply::decode(bytes).ok();
}

// The routes of the six servers; the fuzzer picks a path from this table, and the final checks use
// it to tell known paths from unknown ones.
const Route kRoutes[] = {
    {"/translation.Translation/translate", reads<pb::translation::TranslationReply>},
    {"/translation.Translation/ListLanguages", reads<pb::translation::LanguagesReply>},
    {"/summarization.Summarization/summarize", reads<pb::summarization::SummarizationReply>},
    {"/ner.EntityRecognition/recognize", reads<pb::ner::EntityRecognitionReply>},
    {"/ner.EntityRecognition/ListLanguages", reads<pb::ner::LanguagesReply>},
    {"/language_detection.LanguageDetection/DetectLanguage", reads<pb::language_detection::LanguageDetectReply>},
    {"/language_detection.LanguageDetection/DetectLanguages", reads<pb::language_detection::LanguageManyDetectReply>},
    {"/transliterate.Translit/Transliterate", reads<pb::transliterate::TranslitReply>},
    {"/transliterate.Translit/TransliterateReverse", reads<pb::transliterate::TranslitReply>},
    {"/transliterate.Translit/ListLanguages", reads<pb::transliterate::LanguagesReply>},
    {"/text_extract.TextExtract/ExtractText", reads<pb::text_extract::TextExtractReply>},
};
constexpr std::size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

}  // namespace

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the client saw of one stream: on_close sets `closed` and `reset_code` (0 on a normal end),
// and `headers` gathers response headers and trailers alike, so grpc-status is found wherever the
// server put it.
struct Answer {
  bool closed = false;          // the stream ended, normally or by reset
  std::uint32_t reset_code = 0;
  Headers headers;              // every header block, in order
  std::string data;

  // Returns the first header with that name, or null when there is none.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return &v;
    return nullptr;
  }
};

// One HTTP/2 connection to the host, kept from input to input and made
// afresh when the server ends it.
class Connection {
 public:
  // Connects lazily: the first request makes the socket and session, and so does the next request
  // after a break.
  explicit Connection(int port) : port_(port) {}
  ~Connection() { close(); }

  // Why the connection last broke, for the report.
  std::string why;

  // Sends one request and waits for its answer; false when the connection
  // broke first.
  bool request(const Headers& headers, const std::string& body, Answer& answer) {
    // No session means this is the first call or the last one broke; failing to reconnect aborts,
    // since the host runs in this same process.
    if (!session_ && !open()) fail("cannot connect to the host");
    // The body is copied so read_body can hand it out in pieces across later sends.
    body_ = body;
    sent_ = 0;
    // Callbacks fill this Answer only while it is set and only for the current stream id; it is
    // cleared before returning.
    answer_ = &answer;
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers)
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = &Connection::read_body;
    // Queues HEADERS followed by DATA drawn from read_body; nothing is written until
    // nghttp2_session_send runs, and a negative return is an nghttp2 error code.
    stream_ = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    if (stream_ < 0) fail("nghttp2 refused the request", nghttp2_strerror(stream_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each turn flushes whatever nghttp2 has queued, waits up to 100 ms for bytes and feeds them
    // to the session; on_close ends the loop by setting closed.
    while (!answer.closed) {
      if (std::chrono::steady_clock::now() > deadline) fail("no answer within 30 s");
      if (int e = nghttp2_session_send(session_); e != 0) return broken(std::string("send: ") + nghttp2_strerror(e));
      pollfd p{fd_, POLLIN, 0};
      // libFuzzer's alarm for slow inputs interrupts the waits now and then.
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return broken("poll failed");
      // On a timeout the loop goes round again, so the deadline is checked and any pending output
      // is sent.
      if (ready == 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte receive means the server closed its end.
      if (n <= 0) return broken(n == 0 ? "the server closed the connection" : "recv failed");
      if (auto e = nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)); e < 0)
        return broken(std::string("receive: ") + nghttp2_strerror(static_cast<int>(e)));
    }
    answer_ = nullptr;
    return true;
  }

 private:
  bool open() {
    // Opens plain TCP to [::1] on the host's port, then creates an nghttp2 client session whose
    // callbacks receive this object as user data.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port_));
    addr.sin6_addr = in6addr_loopback;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;  // headers and body go out in separate writes: no waiting on Nagle
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &Connection::on_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame);
    nghttp2_session_client_new(&session_, cbs, this);
    // The session keeps its own copy of the callbacks, so the set can be freed at once.
    nghttp2_session_callbacks_del(cbs);
    // The client's initial SETTINGS frame has no entries and goes out with the first send.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return true;
  }
  void close() {
    if (session_) nghttp2_session_del(session_);
    session_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Records the reason together with any GOAWAY details, and drops the session so that the next
  // request connects again.
  bool broken(std::string reason) {
    why = std::move(reason) + goaway_;
    goaway_.clear();
    close();
    answer_ = nullptr;
    return false;
  }

  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short write
  // returns the count sent, and nghttp2 resends the remainder.
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = static_cast<Connection*>(user);
    ssize_t n;
    do {
      n = ::send(self->fd_, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
  }
  // Hands out the next slice of body_, at most `length` bytes, and flags EOF once the last byte is
  // out, which ends the stream; an empty body gives 0 bytes with EOF on the first call. Example: a
  // 100000-byte body offered 16384 bytes a time takes seven calls, the last carrying 1696.
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* user) {
    auto* self = static_cast<Connection*>(user);
    size_t n = std::min(length, self->body_.size() - self->sent_);
    std::memcpy(buf, self->body_.data() + self->sent_, n);
    self->sent_ += n;
    if (self->sent_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Headers for other streams, or arriving after the request has returned, are dropped.
    if (self->answer_ && frame->hd.stream_id == self->stream_)
      self->answer_->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                          std::string(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (self->answer_ && stream == self->stream_) self->answer_->data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Kept until the next break, so the report shows the server's error code and debug text.
    if (frame->hd.type == NGHTTP2_GOAWAY)
      self->goaway_ = "; GOAWAY " + std::to_string(frame->goaway.error_code) + " " +
                      std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t stream, uint32_t error_code, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Only the current stream's close counts.
    if (self->answer_ && stream == self->stream_) {
      self->answer_->closed = true;
      self->answer_->reset_code = error_code;
    }
    return 0;
  }

  int port_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  // The request body, and how much of it read_body has handed out so far.
  std::string body_;
  std::size_t sent_ = 0;
  // Stream id of the request in flight; -1 before the first one.
  int32_t stream_ = -1;
  Answer* answer_ = nullptr;
  // GOAWAY detail waiting to be appended to `why`.
  std::string goaway_;
};

int start_host() {
  static rpc::ServerHost host;
  host.add(std::make_shared<pb::text_extract::TextExtractServer>(std::make_shared<TextExtract>()));
  host.add(std::make_shared<pb::language_detection::LanguageDetectionServer>(std::make_shared<LanguageDetection>()));
  host.add(std::make_shared<pb::transliterate::TranslitServer>(std::make_shared<Translit>()));
  host.add(std::make_shared<pb::ner::EntityRecognitionServer>(std::make_shared<EntityRecognition>()));
  host.add(std::make_shared<pb::translation::TranslationServer>(std::make_shared<Translation>()));
  host.add(std::make_shared<pb::summarization::SummarizationServer>(std::make_shared<Summarization>()));
  auto port = host.start("[::1]:0");
  if (!port.ok()) fail("cannot start the host", port.error());
  return port.value();
}

// Reads the input front to back; past its end everything is zero or empty.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  // Past the end it returns 0 without moving.
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // Takes up to n bytes, or fewer when the input runs out.
  std::string bytes(std::size_t n) {
    n = std::min(n, size);
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return s;
  }
  std::string rest() { return bytes(size); }
};

// Builds a gRPC length-prefixed message: the flag byte, then the length as four big-endian bytes,
// then the message itself. Example: a 300-byte message with flag 0 starts 00 00 00 01 2C.
std::string frame(std::uint8_t flag, const std::string& message) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flag);
  auto n = static_cast<std::uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(n >> (24 - 8 * i));
  return f + message;
}

}  // namespace

// Both are static, so the host and the connection persist across inputs, and each input sends one
// request over the shared connection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int port = start_host();
  static Connection connection(port);
  Input in{data, size};

  // The path: a route as it is, or bent.
  const std::uint8_t choice = in.byte();
  // The first byte chose how the path is bent; this second byte chooses the route.
  const Route& route = kRoutes[in.byte() % kRouteCount];
  std::string path(route.path);
  switch (choice % 6) {
    case 0: break;
    // Appends a query of up to 15 bytes.
    case 1: path += "?" + in.bytes(in.byte() % 16); break;
    case 2: path[path.size() - 1 - in.byte() % 4] ^= 0x20; break;  // a letter's case
    // Appends an extra segment of up to 7 bytes.
    case 3: path += "/" + in.bytes(in.byte() % 8); break;
    // Replaces the whole path with a slash and up to 47 arbitrary bytes.
    case 4: path = "/" + in.bytes(in.byte() % 48); break;
    // Keeps the service part up to and including the second slash, e.g.
    // "/translation.Translation/", and puts up to 23 bytes after it as the method.
    default: path = path.substr(0, path.find('/', 1) + 1) + in.bytes(in.byte() % 24); break;
  }
  // The header bytes that HTTP/2 cannot carry in a path are no test of ours.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 0;

  // Bit 0 drops te: trailers, bit 1 adds a grpc-encoding, bit 2 adds an x- header, bit 3 sends the
  // rest raw, bits 4 to 6 pick the frame flag, and bit 7 adds a second frame.
  const std::uint8_t flags = in.byte();
  Headers headers{{":method", "POST"}, {":scheme", "http"}, {":path", path},
                  {":authority", "[::1]:" + std::to_string(port)}, {"content-type", "application/grpc"}};
  // Only a request that carries te: trailers counts as well formed; for the others, only the
  // presence of a grpc-status is checked.
  const bool well_formed = !(flags & 0x01);
  if (well_formed) headers.emplace_back("te", "trailers");
  if (flags & 0x02) {
    static const char* kEncodings[] = {"identity", "gzip", "deflate", "br", "zstd", "snappy"};
    // One of six encoding names, picked by the next byte.
    headers.emplace_back("grpc-encoding", kEncodings[in.byte() % 6]);
  }
  if (flags & 0x04) {
    std::string key = "x-";
    // The name is x- followed by up to 11 lowercase letters; the value is up to 31 characters of
    // printable ASCII from 0x20 to 0x7E.
    for (char c : in.bytes(in.byte() % 12)) key += static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    std::string value;
    for (char c : in.bytes(in.byte() % 32)) value += static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
    headers.emplace_back(key, value);
  }
  // The body: the rest as raw bytes (frames and all), or framed here with a
  // chosen flag, once or twice.
  std::string body;
  // The raw body may be any bytes at all, including partial or oversized frame prefixes.
  if (flags & 0x08) {
    body = in.rest();
  } else {
    // Half of the eight choices are 0, the plain uncompressed flag; 1 marks the message as
    // compressed, and the others are values outside those two.
    static const std::uint8_t kFlags[] = {0, 0, 0, 0, 1, 2, 0x80, 0xFF};
    const std::uint8_t flag = kFlags[(flags >> 4) % 8];
    std::string message = in.rest();
    body = frame(flag, message);
    // The same message again with flag 0, giving a unary route two messages.
    if (flags & 0x80) body += frame(0, message);
  }

  Answer answer;
  // Every input must get an answer on its stream; a broken connection aborts with the path and the
  // reason.
  if (!connection.request(headers, body, answer))
    fail("the connection broke instead of an answer", path + ": " + connection.why);
  if (answer.reset_code != 0) return 0;  // the framework's own refusal of what HTTP/2 allows but gRPC does not
  const std::string* status = answer.header("grpc-status");
  if (!status) fail("an answer without a grpc-status", path);
  // From here on the request was well formed, so the status must also fit the route.
  if (!well_formed) return 0;

  // Known routes are matched without the query, so paths bent with a query still count as known.
  const std::string_view bare = std::string_view(path).substr(0, path.find('?'));
  bool known = false;
  for (const auto& r : kRoutes) known = known || r.path == bare;
  // 12 is gRPC's UNIMPLEMENTED status.
  if (!known && *status != "12") fail("an unknown route not answered with status 12", path + " got " + *status);
  if (*status == "0") {
    if (!known) fail("status 0 for an unknown route", path);
    const Route* served = nullptr;
    for (const auto& r : kRoutes)
      if (r.path == bare) served = &r;
    const std::string& d = answer.data;
    // A success must carry exactly one message, with flag 0 and a length that matches the rest of
    // the data.
    if (d.size() < 5 || d[0] != 0) fail("a reply that is not one uncompressed frame", path);
    std::uint32_t n = 0;
    // Reads the big-endian length, as frame() writes it.
    for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<unsigned char>(d[i]);
    if (d.size() != 5 + n) fail("a reply frame whose length is not what it holds", path);
    // Finally, the route's own reader must accept the bytes after the 5-byte prefix.
    if (!served->reply_reads(std::string_view(d).substr(5))) fail("a reply that its reader refuses", path);
  }
  return 0;
}
