// A translate call waits for its turn on the model stage; one whose caller
// has gone before its turn builds no model. The service behind a real gRPC
// endpoint, a real client with a deadline, and a download cache that hands
// out the tiny reference model's files.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nlp/model_stage.hpp"
#include "nlp_tasks/translation_service.hpp"
#include "raw_call.hpp"
#include "rpc/pb/translation.hpp"
#include "rpc/server.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The download cache's actor, answering every request with the tiny NLLB
// model's file of that role.
class FixtureCache {
 public:
  FixtureCache() : FixtureCache(host::cache::DownloadCache::channel()) {}
  ~FixtureCache() {
    world.reset();  // the last handle goes: the queue closes and the actor ends
    actor_.join();
  }
  std::optional<host::cfg::World> world;

 private:
  explicit FixtureCache(std::pair<host::cache::DownloadCache, host::cache::Receiver> channel)
      : world(host::cfg::World{std::move(channel.first)}) {
    actor_ = std::thread([receiver = std::move(channel.second)]() mutable {
      const fs::path dir = fs::path(LH_REF_MODELS_DIR) / "nllb-200-tiny";
      const std::map<std::string, std::string> files = {{"nllb200-1_3b/vocab", "tokenizer.json"},
                                                        {"nllb200-1_3b/config", "config.json"},
                                                        {"nllb200-1_3b/model", "model.safetensors"},
                                                        {"nllb200-1_3b/merge", "sentencepiece.bpe.model"}};
      while (auto msg = receiver.recv()) msg->reply.send(host::cache::Entry{dir / files.at(msg->subdir), {}});
    });
  }
  std::thread actor_;
};

// Holds every thread of the model stage until let go.
class StageHeld {
 public:
  StageHeld() {
    for (std::size_t i = 0; i < nlp::model_stage().threads(); ++i)
      holders_.emplace_back([this] {
        nlp::model_stage().run([this] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return open_; });
        });
      });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
    for (auto& t : holders_) t.join();
    holders_.clear();
  }
  ~StageHeld() {
    if (!holders_.empty()) release();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::thread> holders_;
};

std::string translate_request() {
  return pb::translation::TranslationRequest{"The package manager could not find the requested file.", "eng", "fra"}
      .encode();
}

TEST(ModelStage, ACallWhoseCallerLeftBeforeItsTurnBuildsNoModel) {
  FixtureCache cache;
  rpc::ServerHost host;
  host.add(std::make_shared<pb::translation::TranslationServer>(
      std::make_shared<nlp_tasks::translation_service::TranslationService>(*cache.world)));
  auto port = host.start("[::1]:0");
  ASSERT_TRUE(port.ok()) << port.error();

  testing::internal::CaptureStdout();
  StageHeld held;
  ASSERT_TRUE(eventually([] { return nlp::model_stage().stats().running == nlp::model_stage().threads(); }));

  auto call = std::async(std::launch::async, [&] {
    return testing_rpc::raw_call(testing_rpc::test_channel(*port), "/translation.Translation/translate",
                                 {translate_request()}, {}, GRPC_COMPRESS_NONE, 3s);
  });
  // The call waits for its turn, and leaves its place when its caller goes.
  const bool waited = eventually([] { return nlp::model_stage().stats().waiting == 1; });
  auto gone = call.get();
  EXPECT_TRUE(waited);
  EXPECT_EQ(gone.code, grpc::StatusCode::DEADLINE_EXCEEDED) << gone.message;
  const bool left = eventually([] { return nlp::model_stage().stats().waiting == 0; });
  held.release();
  EXPECT_TRUE(left);
  ASSERT_TRUE(eventually([] { return nlp::model_stage().stats().running == 0; }));

  // With the stage free, the next call runs as ever.
  auto served = testing_rpc::raw_call(testing_rpc::test_channel(*port), "/translation.Translation/translate",
                                      {translate_request()});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(served.code, grpc::StatusCode::OK) << served.message;
  // Both calls had their files; only the second built and ran its model.
  EXPECT_EQ(out.find("Got a request to translate text.\nGot a request to translate text.\nTranslated 54 characters in "),
            0u)
      << out;
  EXPECT_EQ(out.find("Translated", out.find("Translated") + 1), std::string::npos) << out;
  host.shutdown();
}

}  // namespace
