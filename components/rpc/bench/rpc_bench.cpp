// A trivial unary call on the loopback: our ServerHost dispatch next to a
// grpc++ generated synchronous service, each called from the generated stub
// and from our client, on one reused channel and on a new channel per call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include "bench_main/bench_main.hpp"
#include "fakes.hpp"
#include "peer_owner.hpp"
#include "raw_call.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "transliterate.grpc.pb.h"

namespace {

// A grpc++ synchronous service that overrides only ListLanguages; any other method of the
// generated base answers UNIMPLEMENTED.
class SyncTranslit final : public transliterate::Translit::Service {
  grpc::Status ListLanguages(grpc::ServerContext*, const google::protobuf::Empty*,
                             transliterate::LanguagesReply* reply) override {
    // Exactly one entry, which is what the stub benchmark checks with data_size() == 1.
    auto* l = reply->add_data();
    l->set_language("Greek");
    l->set_code("el");
    return grpc::Status::OK;
  }
};

// Both servers live for the whole run.
struct Servers {
  // Loopback ports of the two servers: `ours` comes back from ServerHost::start, while grpc++
  // fills in `generated` once BuildAndStart has bound the port.
  int ours = 0;
  int generated = 0;
  rpc::ServerHost host;
  SyncTranslit sync_service;
  std::unique_ptr<grpc::Server> sync_server;

  Servers() {
    host.add(std::make_shared<pb::transliterate::TranslitServer>(std::make_shared<testing_rpc::FakeTranslit>()));
    // Port 0 lets the kernel pick a free port, and start reports the one it bound.
    ours = host.start("[::1]:0").value();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &generated);
    builder.RegisterService(&sync_service);
    sync_server = builder.BuildAndStart();
  }
  static Servers& get() {
    // Allocated and never deleted, so both servers outlive every benchmark and no destructor runs
    // while the process exits.
    static Servers* s = new Servers();
    return *s;
  }
};

// Benchmark arg 0 targets our ServerHost; any other value targets the generated sync server.
int port_of(int which) { return which == 0 ? Servers::get().ours : Servers::get().generated; }
const char* kPath = "/transliterate.Translit/ListLanguages";

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "our dispatch" : "generated sync service"); }

void BM_GeneratedStubReusedChannel(benchmark::State& state) {
  auto stub = transliterate::Translit::NewStub(testing_rpc::test_channel(port_of(state.range(0))));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    google::protobuf::Empty req;
    transliterate::LanguagesReply reply;
    auto status = stub->ListLanguages(&ctx, req, &reply);
    if (!status.ok() || reply.data_size() != 1) state.SkipWithError("call failed");
  }
  label(state);
}

void BM_OurClientReusedChannel(benchmark::State& state) {
  // Connects once before timing starts, so every iteration reuses this channel.
  auto channel = rpc::Channel::connect(rpc::endpoint_for("[::1]:" + std::to_string(port_of(state.range(0)))));
  if (!channel.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    // An empty body is the encoding of an empty protobuf message, the request ListLanguages takes.
    auto raw = channel->unary(kPath, "");
    if (!raw.ok()) state.SkipWithError("call failed");
    auto reply = pb::transliterate::LanguagesReply::decode(raw->message);
    benchmark::DoNotOptimize(reply);
  }
  label(state);
}

void BM_OurClientNewChannelPerCall(benchmark::State& state) {
  std::string endpoint = rpc::endpoint_for("[::1]:" + std::to_string(port_of(state.range(0))));
  for (auto _ : state) {
    // A fresh client connects in every iteration, so connection setup is timed together with the
    // call.
    auto client = pb::transliterate::TranslitClient::connect(endpoint);
    if (!client.ok()) {
      state.SkipWithError("connect failed");
      break;
    }
    auto reply = client->list_languages({});
    if (!reply.ok()) state.SkipWithError("call failed");
  }
  label(state);
}

// The check every call to our dispatch makes first: who owns the caller's
// socket. Measured on one connected loopback pair; arg 0 asks netlink, 1
// reads the /proc table, 2 is the whole check as a call makes it.
void BM_PeerOwner(benchmark::State& state) {
  // Builds one connected loopback TCP pair: the listener is bound to [::1] on a kernel-chosen port
  // that getsockname reads back, and the client's own local port is read the same way after
  // connecting.
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int client = ::socket(AF_INET6, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  sockaddr_in6 mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  // Accepting completes the pair, so the caller's socket is established while the lookups run.
  int accepted = ::accept(listener, nullptr, nullptr);

  // The two ends as the owner lookups take them: ip[15] = 1 with the other bytes zero is ::1, and
  // the ports are converted to host order.
  rpc::detail::SocketAddress server, caller;
  server.family = caller.family = AF_INET6;
  server.ip[15] = caller.ip[15] = 1;
  server.port = ntohs(addr.sin6_port);
  caller.port = ntohs(mine.sin6_port);
  // The peer as gRPC reports it, with brackets percent-encoded, e.g. ipv6:%5B::1%5D:40312 for
  // client port 40312.
  const std::string peer = "ipv6:%5B::1%5D:" + std::to_string(caller.port);
  const uid_t uid = ::geteuid();
  // Each variant must find that the caller's socket belongs to this process's effective uid;
  // otherwise the run is marked as skipped.
  for (auto _ : state) {
    bool ok;
    if (state.range(0) == 0)
      ok = rpc::detail::socket_owner_netlink(caller, server).owner.uid == uid;
    else if (state.range(0) == 1)
      ok = rpc::detail::socket_owner_proc(caller, server).owner.uid == uid;
    else
      ok = !rpc::detail::refuse_peer(peer, server, uid);
    if (!ok) state.SkipWithError("not our socket");
  }
  state.SetLabel(state.range(0) == 0 ? "netlink" : state.range(0) == 1 ? "/proc/net/tcp6" : "whole check");
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// UseRealTime measures wall-clock time, since part of the work of each call runs on server threads
// rather than the benchmark's own.
BENCHMARK(BM_PeerOwner)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_GeneratedStubReusedChannel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OurClientReusedChannel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OurClientNewChannelPerCall)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

LH_BENCHMARK_MAIN(
    "A trivial unary call on the loopback: our dispatch beside a grpc++ generated service,\n"
    "from the generated stub and from our client, on a reused channel and on a new one per call.")
