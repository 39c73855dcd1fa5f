/*
 * Holds the wire helpers that are not inline: strict UTF-8 validation, which read_string uses for
 * every string; skipping of unknown fields, nested groups included; and the decoder for
 * google.protobuf.Empty. Empty has no fields, so its decoder skips every field it meets.
 */
#include "wire.hpp"

#include "rpc/pb/empty.hpp"

namespace rpc::wire {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // The mask tests the high bit of each of the eight bytes. Any set bit means a non-ASCII byte
      // somewhere in the chunk, and the byte-by-byte path takes over from i.
      if (chunk & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they can only start overlong two-byte forms. Only the second
    // byte gets a narrowed range below; any later byte just has to match 10xxxxxx.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After E0 the second byte must be at least A0, which rules out overlong forms. After ED it
      // must be at most 9F, which keeps out the surrogates D800 to DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After F0 the second byte must be at least 90, which rules out overlong forms. After F4 it
      // must be at most 8F, which caps the value at U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the buffer is invalid.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// Varints are read and dropped. Fixed-width and length-delimited fields only set len, and the
// reader moves past it at the end. A group recurses with one less budget until it meets an
// EndGroup with the same tag.
bool skip_field(Reader& r, int wt, std::uint32_t tag, int budget, DecodeError& e) {
  if (budget == 0) return fail(e, "recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case kVarint: {
      std::uint64_t ignored;
      if (!read_varint(r, ignored, e)) return false;
      break;
    }
    case kThirtyTwoBit: len = 4; break;
    case kSixtyFourBit: len = 8; break;
    case kLengthDelimited:
      if (!read_varint(r, len, e)) return false;
      break;
    case kStartGroup:
      for (;;) {
        std::uint32_t inner_tag;
        int inner_wt;
        if (!read_key(r, inner_tag, inner_wt, e)) return false;
        if (inner_wt == kEndGroup) {
          if (inner_tag != tag) return fail(e, "unexpected end group tag");
          break;
        }
        if (!skip_field(r, inner_wt, inner_tag, budget - 1, e)) return false;
      }
      break;
    default:
      // read_key rejects wire types above 5, so the only type that reaches here is an EndGroup met
      // outside any group.
      return fail(e, "unexpected end group tag");
  }
  // len can come from a varint as large as 2^64-1, so it is checked against the bytes remaining
  // before the pointer moves.
  if (len > r.remaining()) return fail(e, "buffer underflow");
  r.p += len;
  return true;
}

}  // namespace rpc::wire

namespace pb::google::protobuf {

// Empty keeps no fields, so every field, whatever its tag, is skipped.
static bool merge_field(Empty&, std::uint32_t tag, int wt, rpc::wire::Reader& r, int budget, rpc::DecodeError& e) {
  return rpc::wire::skip_field(r, wt, tag, budget, e);
}

rpc::Decoded<Empty> Empty::decode(std::string_view bytes) { return rpc::wire::decode_message<Empty>(bytes); }

}  // namespace pb::google::protobuf
