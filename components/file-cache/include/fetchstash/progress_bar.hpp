#pragma once
// Download progress displays on standard error.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fetchstash/error.hpp"
#include "runtime/result.hpp"

namespace fetchstash {

class DownloadBar {
 public:
  virtual ~DownloadBar() = default;
  virtual void tick(std::uint64_t n) = 0;
  virtual void finish() = 0;
};

// A terminal progress bar (or spinner when the length is unknown); draws
// nothing unless its output is a terminal.
class FullDownloadBar : public DownloadBar {
 public:
  explicit FullDownloadBar(std::optional<std::uint64_t> content_length);
  // For tests: an explicit output and whether to treat it as a terminal.
  FullDownloadBar(std::optional<std::uint64_t> content_length, std::FILE* out, bool draw);
  void tick(std::uint64_t n) override;
  void finish() override;

  std::uint64_t position() const { return pos_; }
  std::uint64_t draws() const { return draws_; }

 private:
  void draw();
  std::optional<std::uint64_t> len_;
  std::FILE* out_;
  bool enabled_;
  std::uint64_t pos_ = 0;
  std::uint64_t last_draw_pos_ = 0;
  std::uint64_t draws_ = 0;
  std::size_t frame_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Plain text: "Downloading <resource> [size]...", a dot per 100 MB, and the time taken.
class LightDownloadBar : public DownloadBar {
 public:
  LightDownloadBar(std::string_view resource, std::optional<std::uint64_t> content_length,
                   std::FILE* out = stderr);
  void tick(std::uint64_t n) override;
  void finish() override;

  std::uint64_t bytes_written() const { return written_; }

 private:
  std::FILE* out_;
  std::uint64_t written_ = 0;
  std::uint64_t since_dot_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Writes to a file descriptor and tells the bar how much was stored.
class DownloadWrapper {
 public:
  DownloadWrapper(std::unique_ptr<DownloadBar> bar, int fd) : bar_(std::move(bar)), fd_(fd) {}
  // Writes all n bytes (retrying short writes).
  runtime::Result<void, Error> write(const char* data, std::size_t n);
  void finish() {
    if (bar_) bar_->finish();
  }
  DownloadBar* bar() { return bar_.get(); }

 private:
  std::unique_ptr<DownloadBar> bar_;
  int fd_;
};

enum class ProgressBar { Full = 0, Light = 1 };

DownloadWrapper wrap_download(ProgressBar choice, std::string_view resource,
                              std::optional<std::uint64_t> content_length, int fd);

// Human-readable binary units ("512 B", "1.50 MiB") and durations ("3 seconds").
std::string binary_bytes(std::uint64_t n);
std::string human_duration(std::chrono::nanoseconds d);

// The spinner's thirteen frames, in order.
extern const char* const kSpinnerFrames[13];

}  // namespace fetchstash
