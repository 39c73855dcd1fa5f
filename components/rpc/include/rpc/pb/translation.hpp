#pragma once
// Messages, server interface, server and client of the translation package.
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

namespace pb::translation {

struct TranslationRequest {
  std::string text;  // 1
  std::string from;  // 2
  std::string to;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslationRequest> decode(std::string_view bytes);
  bool operator==(const TranslationRequest&) const = default;
};

struct TranslationChunk {
  std::string source;       // 1
  std::string translation;  // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslationChunk> decode(std::string_view bytes);
  bool operator==(const TranslationChunk&) const = default;
};

struct TranslationReply {
  std::vector<TranslationChunk> translations;  // 1
  std::uint64_t duration = 0;  // 2
  std::uint64_t length = 0;    // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslationReply> decode(std::string_view bytes);
  bool operator==(const TranslationReply&) const = default;
};

struct Language {
  std::string language;  // 1
  std::string code;      // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<Language> decode(std::string_view bytes);
  bool operator==(const Language&) const = default;
};

struct LanguagesReply {
  std::vector<Language> data;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<LanguagesReply> decode(std::string_view bytes);
  bool operator==(const LanguagesReply&) const = default;
};

// Server interface: one operation per method, in declaration order.
class Translation {
 public:
  virtual ~Translation() = default;
  virtual rpc::Reply<TranslationReply> translate(rpc::Request<TranslationRequest> request) const = 0;
  virtual rpc::Reply<LanguagesReply> list_languages(rpc::Request<google::protobuf::Empty> request) const = 0;
};

// Routes "/translation.Translation/<RPC>" to the implementation.
class TranslationServer final : public rpc::Server {
 public:
  explicit TranslationServer(std::shared_ptr<const Translation> impl);
  static constexpr std::string_view kServiceName = "translation.Translation";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const Translation> impl_;
};

// One channel per client; operations named like the interface's.
class TranslationClient {
 public:
  static rpc::CallResult<TranslationClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<TranslationReply>> translate(rpc::Request<TranslationRequest> request);  // /translation.Translation/translate
  rpc::CallResult<rpc::Response<LanguagesReply>> list_languages(rpc::Request<google::protobuf::Empty> request);  // /translation.Translation/ListLanguages

 private:
  explicit TranslationClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::translation
