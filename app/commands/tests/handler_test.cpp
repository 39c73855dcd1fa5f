// The program's own handler: the fixed service address, so this test holds
// the port lock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/command_handler.hpp"
#include "rpc/pb/transliterate.hpp"
#include "rpc/server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Only the language list answers, with one Greek entry coded "el". Both transliteration calls fail
// with an internal status, so a resolved answer can only come from list_languages.
class Packs final : public pb::transliterate::Translit {
 public:
  rpc::Reply<pb::transliterate::TranslitReply> transliterate(
      rpc::Request<pb::transliterate::TranslitRequest>) const override {
    return runtime::err(rpc::Status::internal("not here"));
  }
  rpc::Reply<pb::transliterate::TranslitReply> transliterate_reverse(
      rpc::Request<pb::transliterate::TranslitReverseRequest>) const override {
    return runtime::err(rpc::Status::internal("not here"));
  }
  rpc::Reply<pb::transliterate::LanguagesReply> list_languages(
      rpc::Request<pb::google::protobuf::Empty>) const override {
    // The nested braces build a LanguagesReply with one language named "Greek" coded "el". The
    // handler hands it to the page as {"code":"el","language":"Greek"}.
    return rpc::Response<pb::transliterate::LanguagesReply>{{{{"Greek", "el"}}}, {}};
  }
};

// Sends one command to command_handler and waits for whichever callback runs. Both callbacks share
// the promise, so it lives until one of them runs, and the bool tells resolve from reject. A
// second answer would make set_value throw std::future_error.
std::pair<bool, json> call(std::string name, json args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, json>>>();
  auto future = promise->get_future();
  lexiconhaven::command_handler(lexiconhaven::Invocation{
      std::move(name), std::move(args), [promise](json v) { promise->set_value({true, std::move(v)}); },
      [promise](json v) { promise->set_value({false, std::move(v)}); }});
  // A handler that never answers makes the test throw after 90 seconds instead of hanging.
  if (future.wait_for(90s) != std::future_status::ready) throw std::runtime_error("call not answered");
  return future.get();
}

TEST(CommandHandler, CallsTheServiceAddress) {
  rpc::ServerHost host;
  host.add(std::make_shared<pb::transliterate::TranslitServer>(std::make_shared<Packs>()));
  // The Invocation carries no address, so the handler can only reach the fixed service address. A
  // failed bind stops the test with the bind error.
  auto bound = host.start(rpc::kServiceAddress);
  ASSERT_TRUE(bound.ok()) << bound.error();

  auto [resolved, value] = call("list_transliterate_languages", json::object());
  EXPECT_TRUE(resolved) << value.dump();
  EXPECT_EQ(value.dump(), R"([{"code":"el","language":"Greek"}])");

  // Names match case-sensitively: the capitalised name is rejected with "not found" text that
  // quotes the name as sent.
  std::tie(resolved, value) = call("List_transliterate_languages", json::object());
  EXPECT_FALSE(resolved);
  EXPECT_EQ(value, json("command List_transliterate_languages not found"));
  host.shutdown();
}

}  // namespace
