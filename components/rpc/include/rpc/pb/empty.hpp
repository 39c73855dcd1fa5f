#pragma once
#include <string>
#include <string_view>

#include "rpc/status.hpp"

namespace pb::google::protobuf {

// The request of every ListLanguages method: no fields; a reader that skips
// whatever it meets.
struct Empty {
  void encode(std::string&) const {}
  std::string encode() const { return {}; }
  static rpc::Decoded<Empty> decode(std::string_view bytes);
  bool operator==(const Empty&) const = default;
};

}  // namespace pb::google::protobuf
