// A trivial unary call on the loopback: our ServerHost dispatch next to a
// grpc++ generated synchronous service, each called from the generated stub
// and from our client, on one reused channel and on a new channel per call.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include "fakes.hpp"
#include "raw_call.hpp"
#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "transliterate.grpc.pb.h"

namespace {

class SyncTranslit final : public transliterate::Translit::Service {
  grpc::Status ListLanguages(grpc::ServerContext*, const google::protobuf::Empty*,
                             transliterate::LanguagesReply* reply) override {
    auto* l = reply->add_data();
    l->set_language("Greek");
    l->set_code("el");
    return grpc::Status::OK;
  }
};

// Both servers live for the whole run.
struct Servers {
  int ours = 0;
  int generated = 0;
  rpc::ServerHost host;
  SyncTranslit sync_service;
  std::unique_ptr<grpc::Server> sync_server;

  Servers() {
    host.add(std::make_shared<pb::transliterate::TranslitServer>(std::make_shared<testing_rpc::FakeTranslit>()));
    ours = host.start("[::1]:0").value();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("[::1]:0", grpc::InsecureServerCredentials(), &generated);
    builder.RegisterService(&sync_service);
    sync_server = builder.BuildAndStart();
  }
  static Servers& get() {
    static Servers* s = new Servers();
    return *s;
  }
};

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
  auto channel = rpc::Channel::connect(rpc::endpoint_for("[::1]:" + std::to_string(port_of(state.range(0)))));
  if (!channel.ok()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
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

BENCHMARK(BM_GeneratedStubReusedChannel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OurClientReusedChannel)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_OurClientNewChannelPerCall)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
