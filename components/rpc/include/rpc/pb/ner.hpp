#pragma once
// Messages, server interface, server and client of the ner package.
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

namespace pb::ner {

struct EntityRecognitionRequest {
  std::string text;      // 1
  std::string language;  // 2
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<EntityRecognitionRequest> decode(std::string_view bytes);
  bool operator==(const EntityRecognitionRequest&) const = default;
};

struct Entity {
  std::string tag;     // 1
  std::string entity;  // 2
  double score = 0.0;  // 3
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<Entity> decode(std::string_view bytes);
  bool operator==(const Entity&) const = default;
};

struct EntityRecognitionReply {
  std::vector<Entity> entities;  // 1
  // Appends the encoding; cannot fail.
  void encode(std::string& out) const;
  std::string encode() const { std::string s; encode(s); return s; }
  // Reads exactly one message.
  static rpc::Decoded<EntityRecognitionReply> decode(std::string_view bytes);
  bool operator==(const EntityRecognitionReply&) const = default;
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
class EntityRecognition {
 public:
  virtual ~EntityRecognition() = default;
  virtual rpc::Reply<EntityRecognitionReply> recognize(rpc::Request<EntityRecognitionRequest> request) const = 0;
  virtual rpc::Reply<LanguagesReply> list_languages(rpc::Request<google::protobuf::Empty> request) const = 0;
};

// Routes "/ner.EntityRecognition/<RPC>" to the implementation.
class EntityRecognitionServer final : public rpc::Server {
 public:
  explicit EntityRecognitionServer(std::shared_ptr<const EntityRecognition> impl);
  static constexpr std::string_view kServiceName = "ner.EntityRecognition";
  std::string_view service_name() const override { return kServiceName; }
  bool has_route(std::string_view path) const override;
  rpc::RawAnswer call(std::string_view path, std::string_view message, rpc::Metadata metadata) const override;

 private:
  std::shared_ptr<const EntityRecognition> impl_;
};

// One channel per client; operations named like the interface's.
class EntityRecognitionClient {
 public:
  static rpc::CallResult<EntityRecognitionClient> connect(const std::string& endpoint);
  rpc::CallResult<rpc::Response<EntityRecognitionReply>> recognize(rpc::Request<EntityRecognitionRequest> request);  // /ner.EntityRecognition/recognize
  rpc::CallResult<rpc::Response<LanguagesReply>> list_languages(rpc::Request<google::protobuf::Empty> request);  // /ner.EntityRecognition/ListLanguages

 private:
  explicit EntityRecognitionClient(rpc::Channel channel) : channel_(std::move(channel)) {}
  rpc::Channel channel_;
};

}  // namespace pb::ner
