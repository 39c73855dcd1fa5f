/*
 * Forward-only reader over a protobuf-encoded buffer. A caller loops on next() to get each field's
 * tag and wire type, then calls varint, bytes, fixed32, float32 or skip to consume the value.
 * Every failure sets a sticky flag, after which next() returns false, so callers check failed()
 * after the loop to tell a clean end from a malformed one.
 */
#pragma once
// A minimal protobuf wire reader for the model files this library loads.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace transformers::detail {

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  bool failed() const { return failed_; }

  // Reads the next key; false at the end or on a malformed key.
  bool next(uint32_t& tag, uint32_t& wire) {
    if (done() || failed_) return false;
    uint64_t key;
    // A key is a varint holding the field tag above three bits of wire type; tag 0 is invalid.
    if (!varint(key) || key > 0xFFFFFFFFu) return fail();
    tag = static_cast<uint32_t>(key >> 3);
    wire = static_cast<uint32_t>(key & 7);
    if (tag == 0) return fail();
    return true;
  }

  bool varint(uint64_t& out) {
    out = 0;
    // At most ten bytes are read, seven bits each, low group first.
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= data_.size()) return fail();
      uint8_t b = static_cast<uint8_t>(data_[pos_++]);
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return fail();
  }

  // The view points into the reader's buffer, so it is valid only as long as that buffer is.
  bool bytes(std::string_view& out) {
    uint64_t len;
    if (!varint(len) || len > data_.size() - pos_) return fail();
    out = data_.substr(pos_, static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    return true;
  }

  bool fixed32(uint32_t& out) {
    if (data_.size() - pos_ < 4) return fail();
    std::memcpy(&out, data_.data() + pos_, 4);  // little-endian host
    pos_ += 4;
    return true;
  }

  bool float32(float& out) {
    uint32_t bits;
    if (!fixed32(bits)) return false;
    std::memcpy(&out, &bits, 4);
    return true;
  }

  // Wire types 3 and 4 (groups) and any other value fail.
  bool skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case 0: return varint(v);
      case 1:
        if (data_.size() - pos_ < 8) return fail();
        pos_ += 8;
        return true;
      case 2: return bytes(s);
      case 5:
        if (data_.size() - pos_ < 4) return fail();
        pos_ += 4;
        return true;
      default: return fail();
    }
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace transformers::detail
