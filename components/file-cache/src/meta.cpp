#include "fetchstash/meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "fetchstash/utils.hpp"
#include "files.hpp"

namespace fetchstash {

namespace fs = std::filesystem;
using runtime::err;
using runtime::Result;

double now_seconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

Meta Meta::new_(std::string resource, fs::path resource_path, std::optional<std::string> etag,
                std::optional<std::uint64_t> lifetime) {
  Meta m;
  // What is stored at rest: never the credentials of the address.
  m.resource = utils::without_userinfo(resource);
  m.meta_path = meta_path_of(resource_path);
  m.resource_path = std::move(resource_path);
  m.etag = std::move(etag);
  m.creation_time = now_seconds();
  if (lifetime) m.expires = m.creation_time + static_cast<double>(*lifetime);
  return m;
}

fs::path Meta::meta_path_of(const fs::path& resource_path) {
  fs::path p = resource_path;
  p += ".meta";
  return p;
}

fs::path Meta::get_extraction_path() const {
  std::string name = resource_path.filename().string() + "-extracted";
  return resource_path.parent_path() / name;
}

namespace {

// Shortest text that reads back as the same double, in plain decimal for the
// magnitudes this format holds (timestamps), with ".0" on whole numbers so the
// value stays a floating-point number to every reader.
std::string number_text(double v) {
  char buf[400];
  std::to_chars_result r;
  double a = std::fabs(v);
  if (std::isfinite(v) && (a == 0 || (a >= 1e-5 && a < 1e16))) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v);
  }
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string string_text(const std::string& s) { return nlohmann::json(s).dump(); }

}  // namespace

Result<std::string, Error> Meta::to_json() const {
  if (!std::isfinite(creation_time) || (expires && !std::isfinite(*expires))) {
    return err(Error::io_error(std::make_error_code(std::errc::invalid_argument),
                               "metadata holds a number that JSON cannot carry"));
  }
  try {
    std::string out = "{\"resource\":" + string_text(resource) +
                      ",\"resource_path\":" + string_text(resource_path.string()) +
                      ",\"meta_path\":" + string_text(meta_path.string()) +
                      ",\"etag\":" + (etag ? string_text(*etag) : std::string("null")) +
                      ",\"expires\":" + (expires ? number_text(*expires) : std::string("null")) +
                      ",\"creation_time\":" + number_text(creation_time) + "}";
    return out;
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be stored.
    return err(Error::io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                               "metadata holds text that is not UTF-8"));
  }
}

Result<void, Error> Meta::to_file(const FileOps& ops) const {
  auto text = to_json();
  if (!text) return err(std::move(text).error());
  const std::string& s = *text;
  // Written beside the file and renamed over it, so the record is always
  // whole: the old one or the new one, never a part.
  auto tmp = files::create_temporary(meta_path.parent_path(), meta_path.filename().string());
  if (!tmp) return err(std::move(tmp).error());
  const int fd = tmp->first;
  const fs::path tmp_path = tmp->second;
  auto fail = [&](Error e) -> Result<void, Error> {
    ::close(fd);
    ::unlink(tmp_path.c_str());
    return err(std::move(e));
  };
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_error({errno, std::generic_category()}, "writing metadata"));
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto synced = files::sync_file(fd, ops, "flushing metadata"); !synced) return fail(std::move(synced).error());
  if (::close(fd) != 0) {
    Error e = Error::io_error({errno, std::generic_category()}, "writing metadata");
    ::unlink(tmp_path.c_str());
    return err(std::move(e));
  }
  if (auto moved = files::rename_durably(tmp_path, meta_path, ops, "moving metadata into place"); !moved) {
    ::unlink(tmp_path.c_str());
    return err(std::move(moved).error());
  }
  return {};
}

Result<Meta, Error> Meta::from_cache(const fs::path& resource_path) {
  return from_path(meta_path_of(resource_path));
}

Result<Meta, Error> Meta::from_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return err(Error::cache_corrupted("missing meta at " + fetchstash::quoted(path.string())));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(Error::io_error({errno, std::generic_category()}, "reading metadata"));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(Error::io_error({e, std::generic_category()}, "reading metadata"));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(text)) {
    return err(Error::io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                               "metadata is not UTF-8"));
  }
  return from_json(text, path);
}

namespace {

struct DuplicateKey {
  std::string key;
};

// "line L column C" of the last character of the text, where semantic
// problems are noticed (the whole value has been read by then).
std::string end_position(const std::string& text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  std::size_t upto = end == std::string::npos ? 0 : end + 1;
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace

Result<Meta, Error> Meta::from_json(const std::string& text, const fs::path& path) {
  using nlohmann::json;
  auto invalid = [&](const std::string& why) {
    return err(Error::cache_corrupted("invalid meta at " + fetchstash::quoted(path.string()) + ": " + fetchstash::quoted(why)));
  };

  json doc;
  try {
    std::vector<std::set<std::string>> keys;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::object_start) {
        keys.emplace_back();
      } else if (ev == json::parse_event_t::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (ev == json::parse_event_t::key && keys.size() == 1) {
        std::string k = parsed.get<std::string>();
        if (!keys.back().insert(k).second) throw DuplicateKey{k};
      }
      return true;
    };
    doc = json::parse(text, cb);
  } catch (const DuplicateKey& d) {
    return invalid("duplicate field `" + d.key + "` " + end_position(text));
  } catch (const json::exception& e) {
    return invalid(e.what());
  }

  const std::string where = end_position(text);
  Meta m;
  auto take_string = [&](const json& v, const char* name, std::string& out) -> bool {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto take_opt_string = [&](const json& v, std::optional<std::string>& out) -> bool {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto take_opt_number = [&](const json& v, std::optional<double>& out) -> bool {
    if (v.is_null()) return true;
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
  };
  const char* names[6] = {"resource", "resource_path", "meta_path", "etag", "expires", "creation_time"};
  const char* expected[6] = {"a string", "a string", "a string", "a string or null", "a number or null", "a number"};
  const json null_value;
  const json* vals[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  if (doc.is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = doc.find(names[i]);
      if (it != doc.end()) {
        vals[i] = &*it;
      } else if (i == 3 || i == 4) {
        vals[i] = &null_value;
      } else {
        return invalid(std::string("missing field `") + names[i] + "` " + where);
      }
    }
  } else if (doc.is_array()) {
    if (doc.size() != 6) {
      return invalid("invalid length " + std::to_string(doc.size()) +
                     ", expected an array of 6 elements " + where);
    }
    for (int i = 0; i < 6; ++i) vals[i] = &doc[static_cast<std::size_t>(i)];
  } else {
    return invalid("invalid type: expected a metadata object " + where);
  }

  std::string rp, mp;
  bool ok = take_string(*vals[0], names[0], m.resource) && true;
  int bad = -1;
  if (!ok) bad = 0;
  else if (!take_string(*vals[1], names[1], rp)) bad = 1;
  else if (!take_string(*vals[2], names[2], mp)) bad = 2;
  else if (!take_opt_string(*vals[3], m.etag)) bad = 3;
  else if (!take_opt_number(*vals[4], m.expires)) bad = 4;
  else if (!vals[5]->is_number()) bad = 5;
  if (bad >= 0) {
    return invalid(std::string("invalid type for `") + names[bad] + "`: " + vals[bad]->type_name() +
                   ", expected " + expected[bad] + " " + where);
  }
  m.creation_time = vals[5]->get<double>();
  m.resource_path = rp;
  m.meta_path = mp;
  return m;
}

bool Meta::is_fresh(std::optional<std::uint64_t> lifetime) const {
  double expiry;
  if (lifetime) {
    expiry = creation_time + static_cast<double>(*lifetime);
  } else if (expires) {
    expiry = *expires;
  } else {
    return false;
  }
  return expiry > now_seconds();
}

}  // namespace fetchstash
