#pragma once
// Protobuf wire primitives shared by the message readers and writers.
// Readers work on one complete buffer; a nested message is read from the
// same buffer up to a limit, so a field that overruns its message is told
// apart from one that overruns the whole buffer.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <concepts>
#include <optional>
#include <utility>
#include <vector>

#include "rpc/status.hpp"

namespace rpc::wire {

enum WireType : int {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Nesting budget of one read: each nested message or group spends one.
inline constexpr int kRecursionLimit = 100;

// ---- writing ----

inline void put_varint(std::string& out, std::uint64_t v) {
  char buf[10];
  int n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

inline void put_key(std::string& out, std::uint32_t tag, WireType wt) {
  put_varint(out, (static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(wt));
}

inline std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline std::size_t key_size(std::uint32_t tag) { return varint_size(static_cast<std::uint64_t>(tag) << 3); }

// A message type of the generated code: its length first, then its fields.
template <class M>
concept Message = requires(const M& m, std::string& out) {
  { m.encoded_size() } -> std::same_as<std::size_t>;
  m.write_fields(out);
};

// The whole message, with room made for it first.
template <Message M>
void encode_message(std::string& out, const M& m) {
  out.reserve(out.size() + m.encoded_size());
  m.write_fields(out);
}

// Written whatever the value: repeated elements and the present optional.
inline void put_always(std::string& out, std::uint32_t tag, std::string_view s) {
  put_key(out, tag, kLengthDelimited);
  put_varint(out, s.size());
  out.append(s.data(), s.size());
}
inline std::size_t size_always(std::uint32_t tag, std::string_view s) {
  return key_size(tag) + varint_size(s.size()) + s.size();
}

inline void put_always(std::string& out, std::uint32_t tag, std::uint64_t v) {
  put_key(out, tag, kVarint);
  put_varint(out, v);
}
inline std::size_t size_always(std::uint32_t tag, std::uint64_t v) { return key_size(tag) + varint_size(v); }

// A uint32 is widened with zeros, never sign-extended.
inline void put_always(std::string& out, std::uint32_t tag, std::uint32_t v) {
  put_always(out, tag, static_cast<std::uint64_t>(v));
}
inline std::size_t size_always(std::uint32_t tag, std::uint32_t v) {
  return size_always(tag, static_cast<std::uint64_t>(v));
}

inline void put_always(std::string& out, std::uint32_t tag, double d) {
  put_key(out, tag, kSixtyFourBit);
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  out.append(buf, 8);
}
inline std::size_t size_always(std::uint32_t tag, double) { return key_size(tag) + 8; }

// A nested message: its length, then its fields, with no copy in between.
template <Message M>
void put_always(std::string& out, std::uint32_t tag, const M& m) {
  put_key(out, tag, kLengthDelimited);
  put_varint(out, m.encoded_size());
  m.write_fields(out);
}
template <Message M>
std::size_t size_always(std::uint32_t tag, const M& m) {
  std::size_t n = m.encoded_size();
  return key_size(tag) + varint_size(n) + n;
}

// proto3 leaves out a singular field at its default: an empty string, a zero,
// and a double that compares equal to 0.0, so -0.0 too.
inline bool is_default(const std::string& s) { return s.empty(); }
inline bool is_default(std::uint64_t v) { return v == 0; }
inline bool is_default(std::uint32_t v) { return v == 0; }
inline bool is_default(double d) { return d == 0.0; }

template <class T>
void put_field(std::string& out, std::uint32_t tag, const T& value) {
  if (!is_default(value)) put_always(out, tag, value);
}
template <class T>
std::size_t field_size(std::uint32_t tag, const T& value) {
  return is_default(value) ? 0 : size_always(tag, value);
}

// An optional field is written whenever it is present, also at its default.
template <class T>
void put_field(std::string& out, std::uint32_t tag, const std::optional<T>& value) {
  if (value) put_always(out, tag, *value);
}
template <class T>
std::size_t field_size(std::uint32_t tag, const std::optional<T>& value) {
  return value ? size_always(tag, *value) : 0;
}

// A repeated field writes every element, each with its own key.
template <class T>
void put_field(std::string& out, std::uint32_t tag, const std::vector<T>& values) {
  for (const auto& v : values) put_always(out, tag, v);
}
template <class T>
std::size_t field_size(std::uint32_t tag, const std::vector<T>& values) {
  std::size_t n = 0;
  for (const auto& v : values) n += size_always(tag, v);
  return n;
}

// ---- reading ----

struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  explicit Reader(std::string_view bytes)
      : p(reinterpret_cast<const unsigned char*>(bytes.data())), end(p + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

inline bool fail(DecodeError& e, std::string description) {
  e.description = std::move(description);
  return false;
}

// At most ten bytes; the tenth may only carry the top bit of 64.
inline bool read_varint(Reader& r, std::uint64_t& v, DecodeError& e) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.p == r.end) return fail(e, "invalid varint");
    unsigned char b = *r.p++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) return fail(e, "invalid varint");
      v = value;
      return true;
    }
  }
  return fail(e, "invalid varint");
}

inline bool read_key(Reader& r, std::uint32_t& tag, int& wt, DecodeError& e) {
  std::uint64_t key;
  if (!read_varint(r, key, e)) return false;
  if (key > 0xFFFFFFFFull) return fail(e, "invalid key value: " + std::to_string(key));
  int w = static_cast<int>(key & 7);
  if (w > 5) return fail(e, "invalid wire type value: " + std::to_string(w));
  std::uint32_t t = static_cast<std::uint32_t>(key) >> 3;
  if (t == 0) return fail(e, "invalid tag value: 0");
  tag = t;
  wt = w;
  return true;
}

inline const char* wire_type_name(int wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

inline bool check_wire_type(int expected, int actual, DecodeError& e) {
  if (expected == actual) return true;
  return fail(e, std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " +
                     wire_type_name(expected) + ")");
}

bool valid_utf8(const unsigned char* s, std::size_t n);

inline bool read_string(Reader& r, int wt, std::string& out, DecodeError& e) {
  if (!check_wire_type(kLengthDelimited, wt, e)) return false;
  std::uint64_t len;
  if (!read_varint(r, len, e)) return false;
  if (len > r.remaining()) return fail(e, "buffer underflow");
  const unsigned char* s = r.p;
  r.p += len;
  if (!valid_utf8(s, len)) return fail(e, "invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(s), len);
  return true;
}

inline bool read_uint64(Reader& r, int wt, std::uint64_t& out, DecodeError& e) {
  if (!check_wire_type(kVarint, wt, e)) return false;
  return read_varint(r, out, e);
}

inline bool read_uint32(Reader& r, int wt, std::uint32_t& out, DecodeError& e) {
  std::uint64_t v;
  if (!read_uint64(r, wt, v, e)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

inline bool read_double(Reader& r, int wt, double& out, DecodeError& e) {
  if (!check_wire_type(kSixtyFourBit, wt, e)) return false;
  if (r.remaining() < 8) return fail(e, "buffer underflow");
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(r.p[i]) << (8 * i);
  r.p += 8;
  std::memcpy(&out, &bits, sizeof out);
  return true;
}

bool skip_field(Reader& r, int wt, std::uint32_t tag, int budget, DecodeError& e);

// Reads fields with `field(tag, wt, reader, budget, error)` until the buffer
// is empty (the outermost message).
template <class F>
bool read_fields(Reader& r, int budget, DecodeError& e, F&& field) {
  while (r.p != r.end) {
    std::uint32_t tag;
    int wt;
    if (!read_key(r, tag, wt, e)) return false;
    if (!field(tag, wt, r, budget, e)) return false;
  }
  return true;
}

// A nested message: checks the wire type and the nesting budget, then reads
// its fields until exactly its length is consumed.
template <class F>
bool read_nested(Reader& r, int wt, int budget, DecodeError& e, F&& field) {
  if (!check_wire_type(kLengthDelimited, wt, e)) return false;
  if (budget == 0) return fail(e, "recursion limit reached");
  std::uint64_t len;
  if (!read_varint(r, len, e)) return false;
  if (len > r.remaining()) return fail(e, "buffer underflow");
  std::size_t limit = r.remaining() - static_cast<std::size_t>(len);
  while (r.remaining() > limit) {
    std::uint32_t tag;
    int ft;
    if (!read_key(r, tag, ft, e)) return false;
    if (!field(tag, ft, r, budget - 1, e)) return false;
  }
  if (r.remaining() != limit) return fail(e, "delimited length exceeded");
  return true;
}

// Adds the field's trail entry on failure.
inline bool in_field(bool ok, DecodeError& e, const char* entry) {
  if (!ok) e.trail.emplace_back(entry);
  return ok;
}

// ---- field readers, by the field's C++ type ----
// The generated code calls read_field for every known field and adds the
// field's trail entry with in_field; nested messages read their fields with
// the merge_field of their own type, which the generated code declares.

inline bool read_field(Reader& r, int wt, int, std::string& out, DecodeError& e) { return read_string(r, wt, out, e); }
inline bool read_field(Reader& r, int wt, int, std::uint64_t& out, DecodeError& e) { return read_uint64(r, wt, out, e); }
inline bool read_field(Reader& r, int wt, int, std::uint32_t& out, DecodeError& e) { return read_uint32(r, wt, out, e); }
inline bool read_field(Reader& r, int wt, int, double& out, DecodeError& e) { return read_double(r, wt, out, e); }

// An occurrence makes the optional present, empty if its length is 0.
template <class T>
bool read_field(Reader& r, int wt, int budget, std::optional<T>& out, DecodeError& e) {
  if (!out) out.emplace();
  return read_field(r, wt, budget, *out, e);
}

inline bool read_field(Reader& r, int wt, int, std::vector<std::string>& out, DecodeError& e) {
  std::string s;
  if (!read_string(r, wt, s, e)) return false;
  out.push_back(std::move(s));
  return true;
}

// Each occurrence of a repeated message field appends one element.
template <Message M>
bool read_field(Reader& r, int wt, int budget, std::vector<M>& out, DecodeError& e) {
  M m;
  bool ok = read_nested(r, wt, budget, e, [&](std::uint32_t tag, int ft, Reader& rr, int b, DecodeError& ee) {
    return merge_field(m, tag, ft, rr, b, ee);
  });
  if (!ok) return false;
  out.push_back(std::move(m));
  return true;
}

// One whole message from a buffer that holds exactly it; a reader that fails
// yields no message.
template <class M>
Decoded<M> decode_message(std::string_view bytes) {
  Reader r(bytes);
  M m;
  DecodeError e;
  bool ok = read_fields(r, kRecursionLimit, e, [&](std::uint32_t tag, int wt, Reader& rr, int budget, DecodeError& ee) {
    return merge_field(m, tag, wt, rr, budget, ee);
  });
  if (!ok) return runtime::err(std::move(e));
  return m;
}

}  // namespace rpc::wire
