/*
 * Sends raw byte messages on one gRPC call through the generic stub and gathers the status,
 * replies and metadata. raw_call creates a self-owning RawCall, which queues a write and a read
 * before starting the call. Each finished write sends the next message until writes-done, and each
 * read keeps one reply and asks again. OnDone fills a RawResult, deletes the reactor and fulfils
 * the promise that raw_call waits on.
 */
#pragma once
// A generic gRPC call that sends any number of raw messages, for bodies no
// generated stub would send.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace testing_rpc {

struct RawResult {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::vector<std::string> replies;
  std::multimap<std::string, std::string> initial;
  std::multimap<std::string, std::string> trailing;
};

// No receive size limit (-1), and a subchannel pool of its own, so no connection is shared with
// other channels.
inline std::shared_ptr<grpc::Channel> test_channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("[::1]:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  RawCall(grpc::GenericStub& stub, const std::string& path, std::vector<std::string> messages,
          std::vector<std::pair<std::string, std::string>> metadata, grpc_compression_algorithm algorithm,
          std::chrono::milliseconds timeout, std::promise<RawResult> done)
      : messages_(std::move(messages)), done_(std::move(done)) {
    for (auto& [k, v] : metadata) ctx_.AddMetadata(k, v);
    // A zero or negative timeout sets no deadline.
    if (timeout.count() > 0) ctx_.set_deadline(std::chrono::system_clock::now() + timeout);
    if (algorithm != GRPC_COMPRESS_NONE) ctx_.set_compression_algorithm(algorithm);
    stub.PrepareBidiStreamingCall(&ctx_, path, grpc::StubOptions(), this);
    // The hold delays OnDone until writes-done is issued or a write fails; each path releases it
    // once.
    AddHold();
    write_next();
    StartRead(&in_);
    StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      RemoveHold();
      return;
    }
    write_next();
  }
  void OnReadDone(bool ok) override {
    // false means no more messages; the status arrives in OnDone.
    if (!ok) return;
    std::vector<grpc::Slice> slices;
    (void)in_.Dump(&slices);
    std::string s;
    for (auto& sl : slices) s.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    result_.replies.push_back(std::move(s));
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& status) override {
    result_.code = status.error_code();
    result_.message = status.error_message();
    for (auto& [k, v] : ctx_.GetServerInitialMetadata()) result_.initial.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    for (auto& [k, v] : ctx_.GetServerTrailingMetadata()) result_.trailing.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // Moved out before delete this; the value is set last, so the reactor is already gone when
    // raw_call wakes.
    auto done = std::move(done_);
    auto result = std::move(result_);
    delete this;
    done.set_value(std::move(result));
  }

 private:
  // out_ must live until OnWriteDone, so the next message is built only after the previous write;
  // with none left, the stream is half-closed.
  void write_next() {
    if (next_ < messages_.size()) {
      grpc::Slice slice(messages_[next_]);
      out_ = grpc::ByteBuffer(&slice, 1);
      ++next_;
      StartWrite(&out_);
    } else {
      StartWritesDone();
      RemoveHold();
    }
  }

  grpc::ClientContext ctx_;
  std::vector<std::string> messages_;
  std::size_t next_ = 0;
  grpc::ByteBuffer out_, in_;
  RawResult result_;
  std::promise<RawResult> done_;
};

inline RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                          std::vector<std::string> messages,
                          std::vector<std::pair<std::string, std::string>> metadata = {},
                          grpc_compression_algorithm algorithm = GRPC_COMPRESS_NONE,
                          std::chrono::milliseconds timeout = {}) {  // none by default
  grpc::GenericStub stub(channel);
  std::promise<RawResult> done;
  auto result = done.get_future();
  // Self-owned and deleted in OnDone; get() blocks until then.
  new RawCall(stub, path, std::move(messages), std::move(metadata), algorithm, timeout, std::move(done));
  return result.get();
}

}  // namespace testing_rpc
