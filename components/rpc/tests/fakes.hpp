#pragma once
// Small service implementations for the server and client tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/pb/text_extract.hpp"
#include "rpc/pb/transliterate.hpp"

namespace testing_rpc {

// Transliterate echoes each text as its row; the reverse direction fails with
// the status its pack name asks for.
class FakeTranslit final : public pb::transliterate::Translit {
 public:
  mutable std::atomic<int> calls{0};
  mutable std::mutex mu;
  mutable rpc::Metadata last_metadata;

  rpc::Reply<pb::transliterate::TranslitReply> transliterate(
      rpc::Request<pb::transliterate::TranslitRequest> request) const override {
    ++calls;
    {
      std::lock_guard lock(mu);
      last_metadata = request.metadata;
    }
    pb::transliterate::TranslitReply reply;
    for (auto& t : request.message.texts) {
      pb::transliterate::TranslitRow row;
      row.original = t;
      row.transliterations.push_back({"Greek", "el", t});
      reply.data.push_back(std::move(row));
    }
    return rpc::Response<pb::transliterate::TranslitReply>{std::move(reply), {{"x-served-by", "fake"}}};
  }
  rpc::Reply<pb::transliterate::TranslitReply> transliterate_reverse(
      rpc::Request<pb::transliterate::TranslitReverseRequest> request) const override {
    ++calls;
    return runtime::err(rpc::Status{rpc::code::kInternal, "no such pack: " + request.message.from_language,
                                    {{"x-reason", "pack"}}});
  }
  rpc::Reply<pb::transliterate::LanguagesReply> list_languages(
      rpc::Request<pb::google::protobuf::Empty>) const override {
    ++calls;
    return rpc::Response<pb::transliterate::LanguagesReply>{{{{"Greek", "el"}}}, {}};
  }
};

// "size:N" answers with one page of N bytes; "sleep:MS" waits that long;
// "hold" waits until the test lets it go; "meet:N" waits until N such calls
// are in at once (or a minute has passed, then fails); "fail" answers status
// 13; "throw" throws; anything else echoes the path's length as the page
// number.
class FakeTextExtract final : public pb::text_extract::TextExtract {
 public:
  mutable std::atomic<int> calls{0};

  // Waits for `n` calls to be waiting in "hold" or "meet:N", up to a minute.
  bool wait_for_waiting(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ >= n; });
  }
  void release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  rpc::Reply<pb::text_extract::TextExtractReply> extract_text(
      rpc::Request<pb::text_extract::TextExtractRequest> request) const override {
    ++calls;
    const std::string& path = request.message.path;
    pb::text_extract::TextExtractReply reply;
    if (path.rfind("size:", 0) == 0) {
      reply.pages.push_back({0, std::string(std::stoul(path.substr(5)), 'x')});
    } else if (path.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(path.substr(6))));
      reply.path = path;
    } else if (path == "hold" || path.rfind("meet:", 0) == 0) {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      bool met;
      if (path == "hold") {
        met = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return released_; });
      } else {
        const int n = std::stoi(path.substr(5));
        met = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ >= n; });
      }
      if (!met) return runtime::err(rpc::Status::internal("nobody came for " + path));
      reply.path = path;
    } else if (path == "fail") {
      return runtime::err(rpc::Status::internal("Failed to open document: not a PDF"));
    } else if (path == "throw") {
      throw std::runtime_error("exploded");
    } else {
      reply.path = path.size() < 64 ? path : "";
      reply.pages.push_back({static_cast<std::uint32_t>(path.size()), ""});
    }
    return rpc::Response<pb::text_extract::TextExtractReply>{std::move(reply), {}};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int waiting_ = 0;
  mutable bool released_ = false;
};

}  // namespace testing_rpc
