#pragma once
// Call outcomes shared by servers and clients.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace rpc {

// Header or trailer pairs, in the order sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// gRPC status codes used by this program.
namespace code {
inline constexpr int kOk = 0;
inline constexpr int kUnknown = 2;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
}  // namespace code

struct Status {
  int code = code::kOk;
  std::string message;
  Metadata metadata;

  static Status internal(std::string message) { return Status{code::kInternal, std::move(message), {}}; }
  bool operator==(const Status&) const = default;
};

// What an interface operation receives: the decoded message and the call's
// headers (plus trailers, when the request had any).
template <class T>
struct Request {
  T message;
  Metadata metadata;
};

// What an interface operation yields on success.
template <class T>
struct Response {
  T message;
  Metadata metadata;
};

template <class T>
using Reply = runtime::Result<Response<T>, Status>;

// A failed client call: either no connection could be made, or the call
// ended with a non-zero status.
struct ClientError {
  enum class Kind { Connection, Status };
  Kind kind = Kind::Status;
  Status status;            // for Kind::Status
  std::string connection;   // for Kind::Connection: what went wrong

  // The text a command passes on. A connection failure gives the connection
  // error's own text unchanged, e.g.
  //   transport error: failed to connect to all addresses; last error:
  //   UNKNOWN: ipv6:%5B::1%5D:50051: Failed to connect to remote host: Connection refused
  // (one line)
  // A status gives its code's name, the code in decimal and the message as the
  // server sent it, between double quotes and not escaped:
  //   status: Internal (13), message: "Missing request message."
  std::string to_string() const;
};

// "Ok", "Unknown", "OutOfRange", "Internal", ... for codes 0 to 16.
std::string code_name(int code);

template <class T>
using CallResult = runtime::Result<T, ClientError>;

// A reader's refusal: the description and the trail of fields, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::string> trail;  // entries such as "TranslationRequest.text"

  // "failed to decode Protobuf message: " + each entry + ": " + description
  std::string to_string() const;
};

template <class T>
using Decoded = runtime::Result<T, DecodeError>;

// The one address the host binds and the commands call.
inline constexpr const char* kServiceAddress = "[::1]:50051";

}  // namespace rpc
