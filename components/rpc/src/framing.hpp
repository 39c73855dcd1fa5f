#pragma once
// Limits and answers of the message framing, the same on both sides.
#include <cstddef>
#include <string>
#include <string_view>

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/string_ref.h>

#include "rpc/status.hpp"

// Exported by the gRPC core library but declared only in its internal headers:
// what the peer announced in "grpc-encoding" and the flags of the last message
// received. We need them to give our own answers instead of the framework's.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace rpc::detail {

inline constexpr std::size_t kMaxMessage = 4194304;
// The memory the server's connections may hold in buffers read and not yet
// handed over: well above our limit, so our check answers any message up to
// about this size with our text, and far below the machine's memory.
inline constexpr int kReadQuota = 64 * 1024 * 1024;
// Message flag of the core library: the frame's compressed-flag was 1.
inline constexpr uint32_t kCompressedFlag = 0x80000000u;

inline std::string too_large(std::size_t length) {
  return "Error, message length too large: found " + std::to_string(length) + " bytes, the limit is: " +
         std::to_string(kMaxMessage) + " bytes";
}

inline constexpr const char* kCompressedWithoutEncoding =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

inline std::string unsupported_encoding(std::string_view name) {
  return "Content is compressed with `" + std::string(name) + "` which isn't supported";
}

inline std::string encoding_name(grpc_compression_algorithm algorithm) {
  const char* name = nullptr;
  if (grpc_compression_algorithm_name(algorithm, &name) && name) return name;
  return "unknown";
}

// A message to send, handed over without a copy.
inline grpc::ByteBuffer to_buffer(std::string&& bytes) {
  if (bytes.size() < 4096) {
    grpc::Slice small(bytes);
    return grpc::ByteBuffer(&small, 1);
  }
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

// The bytes of a received message in one piece.
inline bool flatten(const grpc::ByteBuffer& buffer, std::string& out) {
  out.clear();
  out.reserve(buffer.Length());
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

// Keys and values the framework accepts; anything else would make it abort.
inline bool valid_metadata(std::string_view key, std::string_view value) {
  if (key.empty() || key.front() == ':') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  if (key.size() >= 4 && key.substr(key.size() - 4) == "-bin") return true;
  for (char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// Headers the framework writes itself.
inline bool reserved_metadata(std::string_view key) {
  return key == "content-type" || key == "te" || key == "grpc-status" || key == "grpc-message" ||
         key == "grpc-encoding" || key == "grpc-timeout" || key == "user-agent" || key == "host";
}

// Keeps grpc++'s shared callback queue and its threads for the life of the
// process; call before making a channel or a server.
void hold_callback_queue();

inline std::string to_string(grpc::string_ref s) { return std::string(s.data(), s.size()); }

}  // namespace rpc::detail
