#pragma once
// The cache library's error: seven kinds, each with its fixed text.
#include <optional>
#include <string>
#include <system_error>

namespace fetchstash {

// What the HTTP client reports about a failed request.
struct HttpFailure {
  std::string message;        // the client's own text
  std::optional<long> status; // set when the server answered with an error status
  bool timed_out = false;     // the client classed the failure as a time-out
};

class Error {
 public:
  enum class Kind {
    ResourceNotFound = 0,
    InvalidUrl = 1,
    NoCachedVersions = 2,
    CacheCorrupted = 3,
    ExtractionError = 4,
    IoError = 5,
    HttpError = 6,
  };

  static Error resource_not_found(std::string resource);
  static Error invalid_url(std::string resource);
  static Error no_cached_versions(std::string resource);
  static Error cache_corrupted(std::string message);
  static Error extraction_error(std::string message);
  // `what` says which operation failed; it shows only in the diagnostic form.
  static Error io_error(std::error_code code, std::string what = {});
  static Error http_error(HttpFailure failure);

  Kind kind() const { return kind_; }
  // The carried text: the resource or message (empty for IoError/HttpError).
  // A resource is kept without the user-info of its address.
  const std::string& detail() const { return detail_; }
  const std::optional<std::error_code>& io() const { return io_; }
  const std::optional<HttpFailure>& http() const { return http_; }

  // The error's text.
  std::string to_string() const;
  // What a user is told of the failure: the text, and for an I/O failure
  // also what failed and the system's error (the text alone says neither).
  std::string reason() const;
  // Variant name and what it carries, e.g. ResourceNotFound("x").
  std::string debug() const;
  // Only HTTP 502/503/504 and client time-outs are worth another attempt.
  bool is_retriable() const;

 private:
  Error(Kind k) : kind_(k) {}
  Kind kind_;
  std::string detail_;
  std::optional<std::error_code> io_;
  std::optional<HttpFailure> http_;
};

const char* kind_name(Error::Kind kind);

// A text in double quotes with backslashes, quotes and control characters
// escaped, the way diagnostics show paths and messages.
std::string quoted(std::string_view text);

}  // namespace fetchstash
