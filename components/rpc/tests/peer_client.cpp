// Calls a route (ListLanguages of the transliteration service unless another
// path is given) on [::1]:<port> with our client and prints the outcome's
// status code and message on one line; the peer tests run it as other users.
#include <cstdio>
#include <string>

#include "rpc/client.hpp"
#include "rpc/pb/transliterate.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <port> [path]\n", argv[0]);
    return 2;
  }
  std::string path = argc == 3 ? argv[2] : "/transliterate.Translit/ListLanguages";
  auto channel = rpc::Channel::connect(rpc::endpoint_for(std::string("[::1]:") + argv[1]));
  if (!channel.ok()) {
    std::printf("connection %s\n", channel.error().to_string().c_str());
    return 1;
  }
  auto reply = channel->unary(path, "");
  if (reply.ok()) {
    auto languages = pb::transliterate::LanguagesReply::decode(reply->message);
    std::printf("0 %zu languages\n", languages.ok() ? languages->data.size() : 0);
  } else if (reply.error().kind == rpc::ClientError::Kind::Status) {
    std::printf("%d %s\n", reply.error().status.code, reply.error().status.message.c_str());
  } else {
    std::printf("connection %s\n", reply.error().to_string().c_str());
  }
  return 0;
}
