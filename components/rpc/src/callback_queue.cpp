// The callback queue of grpc++, held for the life of the process.
#include <chrono>
#include <future>
#include <mutex>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "framing.hpp"

namespace rpc::detail {

// grpc++ runs the callbacks of every channel and callback server on one
// shared queue with its own threads, made when the first user needs it and
// torn down when the last one goes. With one channel per call that would
// start and join those threads on every call, a channel released on one of
// them would join itself, and a server torn down in a test waits seconds for
// them. One channel that is never released keeps the queue for the life of
// the process; its one call expires before it is sent.
namespace {
// Reachable for the life of the process, so leak checkers see it as held.
std::shared_ptr<grpc::Channel>* keeper = nullptr;
}  // namespace

void hold_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    keeper = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix-abstract:lexiconhaven-callback-queue", grpc::InsecureChannelCredentials()));
    grpc::GenericStub stub(*keeper);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now());
    grpc::Slice nothing(std::string{});
    grpc::ByteBuffer request(&nothing, 1), response;
    std::promise<void> done;
    auto finished = done.get_future();
    stub.UnaryCall(&ctx, "/", grpc::StubOptions(), &request, &response, [&done](grpc::Status) { done.set_value(); });
    finished.wait();
  });
}

}  // namespace rpc::detail
