#pragma once
// Messages, server interface, server and client of the transliterate package.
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

namespace pb::transliterate {

struct TranslitRequest {
  std::vector<std::string> texts;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslitRequest> decode(std::string_view bytes);
  bool operator==(const TranslitRequest&) const = default;
};

struct TranslitReverseRequest {
  std::vector<std::string> texts;  // 1
  std::string from_language;       // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslitReverseRequest> decode(std::string_view bytes);
  bool operator==(const TranslitReverseRequest&) const = default;
};

struct Transliteration {
  std::string language;  // 1
  std::string code;      // 2
  std::string text;      // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<Transliteration> decode(std::string_view bytes);
  bool operator==(const Transliteration&) const = default;
};

struct TranslitRow {
  std::vector<Transliteration> transliterations;  // 1
  std::string original;  // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslitRow> decode(std::string_view bytes);
  bool operator==(const TranslitRow&) const = default;
};

struct TranslitReply {
  std::vector<TranslitRow> data;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<TranslitReply> decode(std::string_view bytes);
  bool operator==(const TranslitReply&) const = default;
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
class Translit {
 public:
  virtual ~Translit() = default;
  virtual rpc::Reply<TranslitReply> transliterate(rpc::Request<TranslitRequest> request) const = 0;
  virtual rpc::Reply<TranslitReply> transliterate_reverse(rpc::Request<TranslitReverseRequest> request) const = 0;
  virtual rpc::Reply<LanguagesReply> list_languages(rpc::Request<google::protobuf::Empty> request) const = 0;
};

// Routes "/transliterate.Translit/<RPC>" to the implementation.
class TranslitServer final : public rpc::Server {
 public:
  explicit TranslitServer(std::shared_ptr<const Translit> impl);
  static constexpr std::string_view kServiceName = "transliterate.Translit";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const Translit> impl_;
};

// One channel per client; operations named like the interface's.
class TranslitClient {
 public:
  static rpc::CallResult<TranslitClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<TranslitReply>> transliterate(rpc::Request<TranslitRequest> request);  // /transliterate.Translit/Transliterate
  rpc::CallResult<rpc::Response<TranslitReply>> transliterate_reverse(rpc::Request<TranslitReverseRequest> request);  // /transliterate.Translit/TransliterateReverse
  rpc::CallResult<rpc::Response<LanguagesReply>> list_languages(rpc::Request<google::protobuf::Empty> request);  // /transliterate.Translit/ListLanguages

 private:
  explicit TranslitClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::transliterate
