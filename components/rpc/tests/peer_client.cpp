// Calls a route (ListLanguages of the transliteration service unless another
// path is given) on [::1]:<port> and prints the outcome's status code and
// message on one line; the peer tests run it as other users. It calls through
// a plain grpc channel: our own client would refuse another user's endpoint
// before the server could refuse it.
#include <cstdio>
#include <string>

#include "raw_call.hpp"
#include "rpc/pb/transliterate.hpp"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <port> [path]\n", argv[0]);
    return 2;
  }
  std::string path = argc == 3 ? argv[2] : "/transliterate.Translit/ListLanguages";
  auto reply = testing_rpc::raw_call(testing_rpc::test_channel(std::stoi(argv[1])), path, {""});
  if (reply.code == grpc::StatusCode::OK) {
    auto languages = pb::transliterate::LanguagesReply::decode(reply.replies.empty() ? "" : reply.replies[0]);
    std::printf("0 %zu languages\n", languages.ok() ? languages->data.size() : 0);
  } else {
    std::printf("%d %s\n", static_cast<int>(reply.code), reply.message.c_str());
  }
  return 0;
}
