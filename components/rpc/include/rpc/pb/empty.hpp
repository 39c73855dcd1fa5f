#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "rpc/status.hpp"

namespace pb::google::protobuf {

// The request of every ListLanguages method: no fields; a reader that skips
// whatever it meets.
struct Empty {
  void encode(std::string&) const {}
  std::string encode() const { return {}; }
  std::size_t encoded_size() const { return 0; }
  void write_fields(std::string&) const {}
  static rpc::Decoded<Empty> decode(std::string_view bytes);
  bool operator==(const Empty&) const = default;
};

}  // namespace pb::google::protobuf
