#pragma once
// Messages, server interface, server and client of the text_extract package.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/client.hpp"
#include "rpc/pb/empty.hpp"
#include "rpc/server.hpp"
#include "rpc/status.hpp"

namespace pb::text_extract {

struct TextExtractRequest {
  std::string path;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TextExtractRequest> decode(std::string_view bytes);
  bool operator==(const TextExtractRequest&) const = default;
};

struct TextPage {
  std::uint32_t number = 0;  // 1
  std::string text;          // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TextPage> decode(std::string_view bytes);
  bool operator==(const TextPage&) const = default;
};

struct TextExtractReply {
  std::vector<TextPage> pages;  // 1
  std::string path;  // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TextExtractReply> decode(std::string_view bytes);
  bool operator==(const TextExtractReply&) const = default;
};

// Server interface: one operation per method, in declaration order.
class TextExtract {
 public:
  virtual ~TextExtract() = default;
  virtual rpc::Reply<TextExtractReply> extract_text(rpc::Request<TextExtractRequest> request) const = 0;
};

// Routes "/text_extract.TextExtract/<RPC>" to the implementation.
class TextExtractServer final : public rpc::Server {
 public:
  explicit TextExtractServer(std::shared_ptr<const TextExtract> impl);
  static constexpr std::string_view kServiceName = "text_extract.TextExtract";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const TextExtract> impl_;
};

// One channel per client; operations named like the interface's.
class TextExtractClient {
 public:
  static rpc::CallResult<TextExtractClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<TextExtractReply>> extract_text(rpc::Request<TextExtractRequest> request);  // /text_extract.TextExtract/ExtractText

 private:
  explicit TextExtractClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::text_extract
