#pragma once
// Messages, server interface, server and client of the summarization package.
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

namespace pb::summarization {

struct SummarizationRequest {
  std::string text;   // 1
  std::string model;  // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<SummarizationRequest> decode(std::string_view bytes);
  bool operator==(const SummarizationRequest&) const = default;
};

struct SummarizationReply {
  std::string summary;  // 1
  std::uint64_t duration = 0;  // 2
  std::uint64_t length = 0;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<SummarizationReply> decode(std::string_view bytes);
  bool operator==(const SummarizationReply&) const = default;
};

// Server interface: one operation per method, in declaration order.
class Summarization {
 public:
  virtual ~Summarization() = default;
  virtual rpc::Reply<SummarizationReply> summarize(rpc::Request<SummarizationRequest> request) const = 0;
};

// Routes "/summarization.Summarization/<RPC>" to the implementation.
class SummarizationServer final : public rpc::Server {
 public:
  explicit SummarizationServer(std::shared_ptr<const Summarization> impl);
  static constexpr std::string_view kServiceName = "summarization.Summarization";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const Summarization> impl_;
};

// One channel per client; operations named like the interface's.
class SummarizationClient {
 public:
  static rpc::CallResult<SummarizationClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<SummarizationReply>> summarize(rpc::Request<SummarizationRequest> request);  // /summarization.Summarization/summarize

 private:
  explicit SummarizationClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::summarization
