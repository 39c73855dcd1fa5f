/*
 * Builds the library's error values and their text. Each factory tags an Error with its kind and a
 * detail; the three that take a resource pass it through utils::without_userinfo before storing
 * it. to_string gives the user-facing sentence, and debug gives a Kind(detail) form with the
 * detail escaped by quoted. reason joins the two only for IO errors, and is_retriable picks out
 * HTTP failures worth another attempt.
 */
#include "fetchstash/error.hpp"

#include <cstdio>

#include "fetchstash/utils.hpp"

namespace fetchstash {

Error Error::resource_not_found(std::string resource) {
  Error e(Kind::ResourceNotFound);
  e.detail_ = utils::without_userinfo(resource);
  return e;
}
Error Error::invalid_url(std::string resource) {
  Error e(Kind::InvalidUrl);
  e.detail_ = utils::without_userinfo(resource);
  return e;
}
Error Error::no_cached_versions(std::string resource) {
  Error e(Kind::NoCachedVersions);
  e.detail_ = utils::without_userinfo(resource);
  return e;
}
// Messages here and in extraction_error are stored exactly as given, with no userinfo stripping.
Error Error::cache_corrupted(std::string message) {
  Error e(Kind::CacheCorrupted);
  e.detail_ = std::move(message);
  return e;
}
Error Error::extraction_error(std::string message) {
  Error e(Kind::ExtractionError);
  e.detail_ = std::move(message);
  return e;
}
Error Error::io_error(std::error_code code, std::string what) {
  Error e(Kind::IoError);
  e.io_ = code;
  e.detail_ = std::move(what);
  return e;
}
Error Error::http_error(HttpFailure failure) {
  Error e(Kind::HttpError);
  e.http_ = std::move(failure);
  return e;
}

const char* kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::ResourceNotFound: return "ResourceNotFound";
    case Error::Kind::InvalidUrl: return "InvalidUrl";
    case Error::Kind::NoCachedVersions: return "NoCachedVersions";
    case Error::Kind::CacheCorrupted: return "CacheCorrupted";
    case Error::Kind::ExtractionError: return "ExtractionError";
    case Error::Kind::IoError: return "IoError";
    case Error::Kind::HttpError: return "HttpError";
  }
  // Reached only for a Kind value outside the enumerators, such as one produced by a cast.
  return "Unknown";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::ResourceNotFound:
      return "Treated resource as local file, but file does not exist (" + detail_ + ")";
    case Kind::InvalidUrl:
      return "Unable to parse resource URL (" + detail_ + ")";
    case Kind::NoCachedVersions:
      return "Offline mode is enabled but no cached versions of resouce exist (" + detail_ + ")";
    case Kind::CacheCorrupted:
      return "Cache is corrupted (" + detail_ + ")";
    case Kind::ExtractionError:
      return "Extracting archive failed (" + detail_ + ")";
    case Kind::IoError:
      return "An IO error occurred";
    case Kind::HttpError:
      return http_ ? http_->message : std::string();
  }
  return {};
}

std::string Error::reason() const {
  // The other kinds' sentences already contain their detail, so only IoError needs the debug text
  // added.
  if (kind_ != Kind::IoError) return to_string();
  std::string d = debug();
  // IoError(<what>: <system error>) -> "An IO error occurred (<what>: <system error>)"
  return to_string() + " " + d.substr(std::string_view("IoError").size());
}

std::string Error::debug() const {
  std::string inner;
  switch (kind_) {
    case Kind::IoError: {
      // With an empty detail the "what: " prefix is left out, and the inner text is just the
      // system message and its number.
      std::string what = detail_.empty() ? std::string() : detail_ + ": ";
      inner = what + (io_ ? io_->message() + " (os error " + std::to_string(io_->value()) + ")"
                          : std::string("unknown"));
      break;
    }
    case Kind::HttpError:
      inner = http_ ? http_->message : std::string();
      break;
    default:
      // Escaping keeps control characters in the detail from breaking a log line, e.g. a newline
      // becomes the two characters \n.
      inner = quoted(detail_);
  }
  return std::string(kind_name(kind_)) + "(" + inner + ")";
}

// A time-out or a 502, 503 or 504 status counts as retriable; any other status, or a failure with
// no status that did not time out, is final.
bool Error::is_retriable() const {
  if (kind_ != Kind::HttpError || !http_) return false;
  if (http_->timed_out) return true;
  if (!http_->status) return false;
  long s = *http_->status;
  return s == 502 || s == 503 || s == 504;
}

// Bytes 0x80 and above pass through unchanged unless they form a C1 control, so valid UTF-8 text
// stays readable.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F, the C1 controls, are two bytes: C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        char buf[12];
        std::snprintf(buf, sizeof buf, "\\u{%x}", next);
        out += buf;
        ++i;
        continue;
      }
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace fetchstash
