#include "fetchstash/progress_bar.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "fetchstash/utils.hpp"

namespace fetchstash {

const char* const kSpinnerFrames[13] = {
    "⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖", "⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐", "⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒",
    "⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋", "⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈", "⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉",
    "⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚", "⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂", "⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂⠂⠒",
    "⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂⠂⠒⠲⠴", "⠒⠐⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄", "⠐⠒⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤",
    "⠓⠋⠉⠈⠈⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠",
};

namespace {

constexpr std::uint64_t kRedrawStep = 1'000'000;

// ANSI styles of the templates.
constexpr const char* kBoldCyan = "\x1b[1;36m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kBoldGreen = "\x1b[1;32m";
constexpr const char* kReset = "\x1b[0m";

std::string styled(const char* style, const std::string& text) {
  return std::string(style) + text + kReset;
}

}  // namespace

std::string binary_bytes(std::uint64_t n) {
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return std::to_string(n) + " B";
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, units[u]);
  return buf;
}

std::string human_duration(std::chrono::nanoseconds d) {
  struct Unit {
    const char* name;
    double seconds;
  };
  static const Unit units[] = {{"year", 365.0 * 86400}, {"week", 7.0 * 86400}, {"day", 86400},
                               {"hour", 3600},          {"minute", 60},        {"second", 1}};
  double secs = std::chrono::duration<double>(d).count();
  for (const auto& u : units) {
    if (secs >= u.seconds || u.seconds == 1) {
      auto n = static_cast<std::uint64_t>(std::llround(std::floor(secs / u.seconds)));
      return std::to_string(n) + " " + u.name + (n == 1 ? "" : "s");
    }
  }
  return "0 seconds";
}

FullDownloadBar::FullDownloadBar(std::optional<std::uint64_t> content_length)
    : FullDownloadBar(content_length, stderr, ::isatty(STDERR_FILENO) == 1) {}

FullDownloadBar::FullDownloadBar(std::optional<std::uint64_t> content_length, std::FILE* out,
                                 bool draw_it)
    : len_(content_length), out_(out), enabled_(draw_it), start_(std::chrono::steady_clock::now()) {
  draw();
}

void FullDownloadBar::tick(std::uint64_t n) {
  pos_ += n;
  if (pos_ - last_draw_pos_ >= kRedrawStep) draw();
}

void FullDownloadBar::draw() {
  last_draw_pos_ = pos_;
  if (!enabled_ || finished_) return;
  ++draws_;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::uint64_t rate = secs > 0 ? static_cast<std::uint64_t>(static_cast<double>(pos_) / secs) : 0;
  std::string line = styled(kBoldCyan, "Downloading") + " [";
  if (len_) {
    std::uint64_t total = *len_;
    std::uint64_t shown = total == 0 ? 0 : std::min(pos_, total);
    unsigned cells = total == 0 ? 20 : static_cast<unsigned>(shown * 20 / total);
    std::string done(cells, '=');
    std::string rest;
    if (cells < 20) {
      rest = ">" + std::string(19 - cells, '-');
    }
    unsigned percent = total == 0 ? 100 : static_cast<unsigned>(shown * 100 / total);
    line += styled(kCyan, done) + styled(kBlue, rest) + "][" + std::to_string(percent) + "%] " +
            binary_bytes(pos_) + "/" + styled(kBold, binary_bytes(total));
  } else {
    line += styled(kCyan, kSpinnerFrames[frame_ % 13]);
    ++frame_;
    line += "] " + styled(kBold, binary_bytes(pos_));
  }
  line += " |" + binary_bytes(rate) + "/s|";
  std::fprintf(out_, "\r\x1b[2K%s", line.c_str());
  std::fflush(out_);
}

void FullDownloadBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!enabled_) return;
  ++draws_;
  std::uint64_t total = len_ ? *len_ : pos_;
  std::string line = styled(kBoldGreen, "Downloaded") + " " + styled(kBold, binary_bytes(total)) +
                     " in " + human_duration(std::chrono::steady_clock::now() - start_);
  std::fprintf(out_, "\r\x1b[2K%s\n", line.c_str());
  std::fflush(out_);
}

LightDownloadBar::LightDownloadBar(std::string_view resource,
                                   std::optional<std::uint64_t> content_length, std::FILE* out)
    : out_(out), start_(std::chrono::steady_clock::now()) {
  std::string text = "Downloading " + utils::without_userinfo(resource);
  if (content_length) text += " [" + binary_bytes(*content_length) + "]";
  text += "...";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void LightDownloadBar::tick(std::uint64_t n) {
  written_ += n;
  since_dot_ += n;
  if (since_dot_ > 100'000'000) {
    std::fputs(".", out_);
    std::fflush(out_);
    since_dot_ = 0;
  }
}

void LightDownloadBar::finish() {
  std::string text =
      " ✓ Done! Finished in " + human_duration(std::chrono::steady_clock::now() - start_) + "\n";
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

runtime::Result<void, Error> DownloadWrapper::write(const char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return runtime::err(Error::io_error({errno, std::generic_category()}, "writing download"));
    }
    done += static_cast<std::size_t>(w);
  }
  if (bar_) bar_->tick(n);
  return {};
}

DownloadWrapper wrap_download(ProgressBar choice, std::string_view resource,
                              std::optional<std::uint64_t> content_length, int fd) {
  std::unique_ptr<DownloadBar> bar;
  if (choice == ProgressBar::Light) {
    bar = std::make_unique<LightDownloadBar>(resource, content_length);
  } else {
    bar = std::make_unique<FullDownloadBar>(content_length);
  }
  return DownloadWrapper(std::move(bar), fd);
}

}  // namespace fetchstash
