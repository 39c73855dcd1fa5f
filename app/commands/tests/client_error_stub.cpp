/*
 * Turns a ClientError into its connection text, or into "status", the code and the message.
 */
#include "rpc/status.hpp"

std::string rpc::ClientError::to_string() const {
  if (kind == Kind::Connection) return connection;
  return "status " + std::to_string(status.code) + ": " + status.message;
}
