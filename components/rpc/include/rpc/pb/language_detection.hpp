#pragma once
// Messages, server interface, server and client of the language_detection package.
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

namespace pb::language_detection {

struct LanguageDetectRequest {
  std::string text;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<LanguageDetectRequest> decode(std::string_view bytes);
  bool operator==(const LanguageDetectRequest&) const = default;
};

struct LanguageDetectReply {
  std::optional<std::string> language;  // 1, optional
  std::uint64_t duration = 0;  // 2
  std::uint64_t length = 0;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<LanguageDetectReply> decode(std::string_view bytes);
  bool operator==(const LanguageDetectReply&) const = default;
};

struct Language {
  std::string language;    // 1
  std::uint32_t start = 0;  // 2
  std::uint32_t end = 0;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<Language> decode(std::string_view bytes);
  bool operator==(const Language&) const = default;
};

struct LanguageManyDetectReply {
  std::vector<Language> languages;  // 1
  std::uint64_t duration = 0;  // 2
  std::uint64_t length = 0;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<LanguageManyDetectReply> decode(std::string_view bytes);
  bool operator==(const LanguageManyDetectReply&) const = default;
};

// Server interface: one operation per method, in declaration order.
class LanguageDetection {
 public:
  virtual ~LanguageDetection() = default;
  virtual rpc::Reply<LanguageDetectReply> detect_language(rpc::Request<LanguageDetectRequest> request) const = 0;
  virtual rpc::Reply<LanguageManyDetectReply> detect_languages(rpc::Request<LanguageDetectRequest> request) const = 0;
};

// Routes "/language_detection.LanguageDetection/<RPC>" to the implementation.
class LanguageDetectionServer final : public rpc::Server {
 public:
  explicit LanguageDetectionServer(std::shared_ptr<const LanguageDetection> impl);
  static constexpr std::string_view kServiceName = "language_detection.LanguageDetection";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const LanguageDetection> impl_;
};

// One channel per client; operations named like the interface's.
class LanguageDetectionClient {
 public:
  static rpc::CallResult<LanguageDetectionClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<LanguageDetectReply>> detect_language(rpc::Request<LanguageDetectRequest> request);  // /language_detection.LanguageDetection/DetectLanguage
  rpc::CallResult<rpc::Response<LanguageManyDetectReply>> detect_languages(rpc::Request<LanguageDetectRequest> request);  // /language_detection.LanguageDetection/DetectLanguages

 private:
  explicit LanguageDetectionClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::language_detection
