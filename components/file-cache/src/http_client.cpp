#include "http_client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "fetchstash/utils.hpp"

namespace fetchstash {

using runtime::err;
using runtime::Result;

namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_code = CURLE_OK;

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string trim_ows(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

bool visible_ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

struct Transfer {
  bool headers_only = false;
  const HttpClient::StartFn* on_start = nullptr;
  const HttpClient::ChunkFn* on_chunk = nullptr;
  CURL* easy = nullptr;

  // Headers of the response being received (reset at every status line,
  // so after redirects they belong to the last response).
  long status = 0;
  std::string reason;
  std::optional<std::string> etag_raw;
  bool etag_seen = false;
  bool location_seen = false;  // a non-empty Location, which curl follows on a 3xx

  bool headers_done = false;        // the final response's headers have ended
  bool started = false;
  bool stopped_on_purpose = false;  // headers-only transfer cut after the headers
  bool status_abort = false;        // error status: body not wanted
  std::optional<Error> callback_error;
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->status = 0;
    t->reason.clear();
    t->etag_raw.reset();
    t->etag_seen = false;
    t->location_seen = false;
    // "HTTP/1.1 404 Not Found"
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string rest = trim_ows(line.substr(sp + 1));
      t->status = std::strtol(rest.c_str(), nullptr, 10);
      std::size_t sp2 = rest.find(' ');
      if (sp2 != std::string::npos) t->reason = rest.substr(sp2 + 1);
    }
    return len;
  }
  if (t->headers_done) return len;  // trailers after a chunked body
  if (trim_ows(line).empty()) {
    // End of one response's headers. An interim 1xx answer and a redirect
    // that curl is about to follow are not the final response.
    if (t->status >= 100 && t->status < 200) return len;
    if (t->status >= 300 && t->status < 400 && t->location_seen) return len;
    t->headers_done = true;
    // Ending here (not at the first body byte) means a server that closes
    // or stalls after the headers cannot fail or hold a request that does
    // not want the body.
    if (t->headers_only) {
      t->stopped_on_purpose = true;
      return 0;
    }
    if (t->status >= 400 && t->status <= 599) {
      t->status_abort = true;
      return 0;
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    if (!t->etag_seen && strcasecmp(name.c_str(), "etag") == 0) {
      t->etag_seen = true;
      t->etag_raw = trim_ows(line.substr(colon + 1));
    } else if (strcasecmp(name.c_str(), "location") == 0 && !trim_ows(line.substr(colon + 1)).empty()) {
      t->location_seen = true;
    }
  }
  return len;
}

// Percent-escapes what curl's space-allowing parse lets through raw: spaces
// and bytes outside ASCII (curl's own URL-encode option would write
// lower-case escapes and turn spaces in the query into "+"). Existing
// escapes stay as they are.
std::string escape_part(std::string_view part) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  for (unsigned char c : part) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

HttpResponse response_of(Transfer& t) {
  HttpResponse r;
  long code = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0) t.status = code;
  r.status = t.status;
  if (t.etag_raw && visible_ascii(*t.etag_raw)) r.etag = *t.etag_raw;
  curl_off_t cl = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0) {
    r.content_length = static_cast<std::uint64_t>(cl);
  }
  return r;
}

// Called for the body of the final response only (bodies of followed
// redirects are skipped by curl).
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!t->started) {
    HttpResponse r = response_of(*t);
    if (t->headers_only) {
      t->stopped_on_purpose = true;
      return 0;
    }
    if (r.status >= 400 && r.status <= 599) {
      t->status_abort = true;
      return 0;
    }
    t->started = true;
    if (t->on_start) {
      auto s = (*t->on_start)(r);
      if (!s) {
        t->callback_error = std::move(s).error();
        return 0;
      }
    }
  }
  if (t->on_chunk && len > 0) {
    auto w = (*t->on_chunk)(data, len);
    if (!w) {
      t->callback_error = std::move(w).error();
      return 0;
    }
  }
  return len;
}

std::string status_text(long status, const std::string& reason, const std::string& url) {
  std::string kind = status >= 500 ? "server error" : "client error";
  std::string code = std::to_string(status);
  if (!reason.empty()) code += " " + reason;
  return "HTTP status " + kind + " (" + code + ") for url (" + utils::without_userinfo(url) + ")";
}

// The client's own text with the address's credentials blanked, should it
// ever quote them.
std::string scrubbed(std::string text, const std::string& url) {
  const std::string bare = utils::without_userinfo(url);
  const std::size_t start = url.find("://");
  if (bare.size() == url.size() || start == std::string::npos) return text;
  const std::string userinfo = url.substr(start + 3, url.size() - bare.size() - 1);
  std::vector<std::string> secrets = {userinfo};
  if (auto colon = userinfo.find(':'); colon != std::string::npos && colon + 1 < userinfo.size())
    secrets.push_back(userinfo.substr(colon + 1));
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

HttpFailure transport_failure(const std::string& url, CURLcode rc, long os_errno, const std::string& detail) {
  HttpFailure f;
  f.message = "error sending request for url (" + utils::without_userinfo(url) + "): " + scrubbed(detail, url);
  f.timed_out = rc == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  return f;
}

void HttpClient::lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].lock();
}
void HttpClient::unlock_cb(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->locks_[data].unlock();
}

Result<std::shared_ptr<HttpClient>, Error> HttpClient::create(std::chrono::seconds idle_timeout) {
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_code != CURLE_OK) {
    return err(Error::http_error({std::string("cannot initialise the HTTP client: ") +
                                      curl_easy_strerror(g_curl_init_code),
                                  std::nullopt, false}));
  }
  std::shared_ptr<HttpClient> c(new HttpClient());
  // Zero would switch curl's check off: never wait without bound.
  c->idle_timeout_s_ = std::max<long>(1, static_cast<long>(idle_timeout.count()));
  c->share_ = curl_share_init();
  if (!c->share_) {
    return err(Error::http_error({"cannot initialise the HTTP client", std::nullopt, false}));
  }
  curl_share_setopt(c->share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock_cb);
  curl_share_setopt(c->share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock_cb);
  curl_share_setopt(c->share_, CURLSHOPT_USERDATA, c.get());
  curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return c;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(share_);
}

std::optional<std::string> HttpClient::parse_url(const std::string& text) {
  std::call_once(g_curl_init, [] { g_curl_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  // Any scheme is a URL; whether it can be fetched is the request's business.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  // Escape everything but the host (which may be an international name).
  // This works on the whole text because setting a part through the URL API
  // would turn the escapes into lower case.
  std::size_t authority = s.find("://");
  if (authority == std::string::npos) return s;
  authority += 3;
  std::size_t path = std::min(s.find('/', authority), s.size());
  std::size_t at = s.rfind('@', path);
  std::string escaped = s.substr(0, authority);
  if (at != std::string::npos && at >= authority) {
    escaped += escape_part(std::string_view(s).substr(authority, at - authority));
    escaped += s.substr(at, path - at);
  } else {
    escaped += s.substr(authority, path - authority);
  }
  escaped += escape_part(std::string_view(s).substr(path));
  if (escaped == s) return s;
  // Read once more, so that what the requests get is a URL curl takes as it stands.
  if (curl_url_set(u.get(), CURLUPART_URL, escaped.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) {
    return std::nullopt;
  }
  s = out;
  curl_free(out);
  return s;
}

Result<HttpResponse, Error> HttpClient::get_headers(const std::string& url) const {
  return perform(url, true, nullptr, nullptr);
}

Result<HttpResponse, Error> HttpClient::get_streaming(const std::string& url, const StartFn& on_start,
                                                      const ChunkFn& on_chunk) const {
  return perform(url, false, &on_start, &on_chunk);
}

Result<HttpResponse, Error> HttpClient::perform(const std::string& url, bool headers_only,
                                                const StartFn* on_start, const ChunkFn* on_chunk) const {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return err(Error::http_error({"cannot create an HTTP request", std::nullopt, false}));
  Transfer t;
  t.headers_only = headers_only;
  t.on_start = on_start;
  t.on_chunk = on_chunk;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share_);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Below one byte a second for the idle time-out ends the request as timed
  // out, whether it waits for the headers or in the middle of the body.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, idle_timeout_s_);
  // A proxy's answer to CONNECT is not the server's response.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.callback_error) return err(std::move(*t.callback_error));
  HttpResponse r = response_of(t);
  bool cut_on_purpose = rc == CURLE_WRITE_ERROR && (t.stopped_on_purpose || t.status_abort);
  if (rc != CURLE_OK && !cut_on_purpose) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    return err(Error::http_error(transport_failure(url, rc, os_errno, detail)));
  }
  if (r.status >= 400 && r.status <= 599) {
    HttpFailure f;
    f.message = status_text(r.status, t.reason, url);
    f.status = r.status;
    return err(Error::http_error(std::move(f)));
  }
  if (!headers_only && !t.started) {
    // An empty body: the writer is still made, so an empty file results.
    t.started = true;
    if (on_start) {
      auto s = (*on_start)(r);
      if (!s) return err(std::move(s).error());
    }
  }
  return r;
}

}  // namespace fetchstash
