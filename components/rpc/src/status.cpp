/*
 * Turns numeric status codes and the client and decode errors into readable text. code_name maps a
 * code to its name by its position in a fixed table; DecodeError::to_string puts the trail entries
 * before the description; ClientError::to_string gives either the connection text or the status
 * code, its name and its message.
 */
#include "rpc/status.hpp"

namespace rpc {

std::string code_name(int code) {
  static const char* const kNames[] = {
      "Ok",       "Cancelled",   "Unknown",  "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // Codes outside 0 to 16, negative ones included, fall back to "Unknown", the same name that code
  // 2 gets.
  if (code >= 0 && code < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[code];
  return "Unknown";
}

std::string DecodeError::to_string() const {
  std::string out = "failed to decode Protobuf message: ";
  // Entries are printed in stored order, each followed by ": "; a trail {"A.b"} with description
  // "x" gives "failed to decode Protobuf message: A.b: x".
  for (const auto& entry : trail) {
    out += entry;
    out += ": ";
  }
  out += description;
  return out;
}

std::string ClientError::to_string() const {
  if (kind == Kind::Connection) return connection;
  return "status: " + code_name(status.code) + " (" + std::to_string(status.code) + "), message: \"" +
         status.message + "\"";
}

}  // namespace rpc
