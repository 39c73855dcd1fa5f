#pragma once
// The one libcurl-based HTTP client of a cache: shared connections, DNS and
// TLS sessions; follows redirects; no overall time-out, but a request whose
// server sends nothing for the idle time-out fails as timed out.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fetchstash/error.hpp"
#include "runtime/result.hpp"

namespace fetchstash {

struct HttpResponse {
  long status = 0;
  std::optional<std::string> etag;              // only when it is visible ASCII
  std::optional<std::uint64_t> content_length;
};

// The failure of a request that got no usable answer. It counts as a
// time-out when curl's own clock ran out or when the socket reported one
// (a connection attempt or a read that timed out in the kernel).
HttpFailure transport_failure(const std::string& url, CURLcode rc, long os_errno, const std::string& detail);

class HttpClient {
 public:
  static runtime::Result<std::shared_ptr<HttpClient>, Error> create(std::chrono::seconds idle_timeout);
  ~HttpClient();

  // Parses a URL with standard syntax; nullopt when it is not one. Spaces
  // and non-ASCII bytes come back as upper-case percent escapes.
  static std::optional<std::string> parse_url(const std::string& text);

  // GET that reads only the status and headers of the final response (after
  // redirects); the transfer ends there and the body is never read.
  runtime::Result<HttpResponse, Error> get_headers(const std::string& url) const;

  using StartFn = std::function<runtime::Result<void, Error>(const HttpResponse&)>;
  using ChunkFn = std::function<runtime::Result<void, Error>(const char*, std::size_t)>;
  // GET streaming the body: `on_start` once the final response is known
  // to be a success, then `on_chunk` for every piece in order.
  runtime::Result<HttpResponse, Error> get_streaming(const std::string& url, const StartFn& on_start,
                                                     const ChunkFn& on_chunk) const;

 private:
  HttpClient() = default;
  runtime::Result<HttpResponse, Error> perform(const std::string& url, bool headers_only,
                                               const StartFn* on_start, const ChunkFn* on_chunk) const;
  static void lock_cb(CURL*, curl_lock_data, curl_lock_access, void* self);
  static void unlock_cb(CURL*, curl_lock_data, void* self);

  long idle_timeout_s_ = 30;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

}  // namespace fetchstash
