#pragma once
// Shared by the generated servers: one unary route from raw bytes to raw answer.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace rpc::detail {

// Reads the request, runs the operation, writes the reply. A request the
// reader refuses never reaches the operation.
template <class Req, class Op>
RawAnswer run_unary(std::string_view message, Metadata metadata, Op&& op) {
  auto decoded = Req::decode(message);
  if (!decoded.ok()) return RawAnswer{Status::internal(decoded.error().to_string()), {}, {}};
  auto reply = op(Request<Req>{std::move(decoded).value(), std::move(metadata)});
  if (!reply.ok()) return RawAnswer{std::move(reply).error(), {}, {}};
  auto response = std::move(reply).value();
  RawAnswer answer;
  response.message.encode(answer.message);
  answer.metadata = std::move(response.metadata);
  return answer;
}

// The request reader's verdict on a message, without calling the operation:
// lets the dispatch answer a bad first message before it looks at the rest of
// the body.
template <class Req>
std::optional<Status> refuse(std::string_view message) {
  auto decoded = Req::decode(message);
  if (decoded.ok()) return std::nullopt;
  return Status::internal(decoded.error().to_string());
}

inline RawAnswer no_route() { return RawAnswer{Status{code::kUnimplemented, {}, {}}, {}, {}}; }

}  // namespace rpc::detail
