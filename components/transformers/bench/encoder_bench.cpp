// Real-size encoders on random weights: XLM-RoBERTa large token
// classification (tokens per second for one 512-token input and for a batch
// of 64 short sentences) and the LongT5 base transient-global encoder (time
// and memory peak at 4k and 16k tokens), on one thread and on every core (the
// products' own pool; libtorch and OpenBLAS stay on one thread, as the
// pipelines run them). Beside each figure its floor: the pass's arithmetic
// at this machine's peak multiply-add rate, measured just before it.
//
//   encoder_bench [--models xlmr,longt5] [--dir DIR] [--lengths 4096,16384] [--threads 1,8]
#include <ATen/ATen.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compute.hpp"
#include "kernels.hpp"
#include "models/family.hpp"
#include "models/t5.hpp"
#include "models/xlm_roberta.hpp"
#include "floors.hpp"
#include "options.hpp"
#include "timing.hpp"
#include "transformers_testing/random_weights.hpp"

using namespace transformers;
using bench::Clock;
using bench::median;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// Applies n to the kernels' pool after configure_compute_threads; it is called before every
// measured setting.
void set_threads(int n) {
  transformers::detail::configure_compute_threads();
  kernels::set_threads(n);
}

// kB of a field of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  // rfind(prefix, 0) == 0 is a prefix test; stol skips the spaces and stops at " kB". Returns -1
  // when the field is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Keeps the tiny fixture's other settings and overrides only the size fields; parse throws if
// config.json is missing or malformed.
nlohmann::json fixture_config(const std::string& folder, const nlohmann::json& sizes) {
  std::ifstream in(std::string(LH_REF_MODELS_DIR) + "/" + folder + "/config.json");
  nlohmann::json j = nlohmann::json::parse(in);
  for (auto& [k, v] : sizes.items()) j[k] = v;
  return j;
}

// Thread counts to run under (default: 1 and all cores).
std::vector<int> g_threads;

// When cores is 1, the default gives {1, 1} and runs the setting twice.
std::vector<int> settings(int cores) {
  if (!g_threads.empty()) return g_threads;
  return {1, cores};
}

// The floor from the peak rate measured just before the figure: this
// machine's rate changes from one minute to the next.
std::string against_floor(double seconds, double flops, double peak) {
  // The floor is the time the pass's arithmetic takes at peak rate: 100 GFLOP at 1e12 FLOP/s is
  // 0.1 s, so a 0.25 s run prints "400 GFLOP/s, 2.50x the floor". With peak 0 (no AVX2), the ratio
  // prints as 0.00x.
  const double floor = peak > 0 ? flops / peak : 0.0;
  char b[96];
  std::snprintf(b, sizeof b, "%.0f GFLOP/s, %.2fx the floor", flops / seconds / 1e9, floor > 0 ? seconds / floor : 0.0);
  return b;
}

void usage(std::FILE* to) {
  std::fprintf(to,
      "usage: encoder_bench [--models xlmr,longt5] [--dir DIR] [--lengths 4096,16384] [--threads 1,8]\n"
      "  --models   xlm-roberta-large and/or long-t5-tglobal-base (default both; 2.2 and 1.0 GB of random\n"
      "             weights are written to DIR first)\n"
      "  --dir      where the weights are written (default: the temporary folder)\n"
      "  --lengths  LongT5 input lengths (default 4096,16384)\n"
      "  --threads  thread counts of the products' pool (default: 1 and the usable cores)\n");
}

// The first field of /proc/loadavg is the one-minute load average; it is 0 if the file cannot be
// read.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

// Writes the config and random weights under dir, flushes them, builds the model, then times both
// inputs at each thread setting. On any failure it prints the error and returns 1.
int bench_xlmr(const fs::path& dir, int cores) {
  nlohmann::json j = fixture_config("xlm-roberta-large-finetuned-conll03-english-tiny",
                                    {{"hidden_size", 1024}, {"num_hidden_layers", 24}, {"num_attention_heads", 16},
                                     {"intermediate_size", 4096}, {"vocab_size", 250002}});
  auto c = parse_xlm_roberta_config(j.dump());
  // The comma expression prints the error and then returns 1.
  if (!c) return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
  const int64_t labels = models::token_classification_labels(*c);
  const std::string weights = (dir / "xlmr-large.safetensors").string();
  const std::string config = (dir / "xlmr-large.json").string();
  std::ofstream(config) << j.dump();
  auto t0 = Clock::now();
  if (auto written = transformers::testing::write_random_model("XLM-RoBERTa", config, weights); !written) {
    return std::fprintf(stderr, "%s\n", written.error().c_str()), 1;
  }
  bench::settle(weights.c_str());
  std::printf("\nxlm-roberta-large, %d labels: %.2f GB of random fp32 weights written in %.1f s\n",
              static_cast<int>(labels), static_cast<double>(fs::file_size(weights)) / 1e9, seconds_since(t0));
  auto file = SafeTensors::open(weights);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().c_str()), 1;
  WeightReader reader(*file);
  auto model = models::XlmRobertaForTokenClassification::build(*c, reader);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;

  at::manual_seed(1);
  auto longs = at::TensorOptions().dtype(at::kLong);
  // One full window, and 64 sentences of 14 pieces between <s> and </s>.
  at::Tensor window = at::randint(4, c->vocab_size - 1, {1, 512}, longs);
  // The 64 × 16 batch is 1024 tokens; randint's upper bound is exclusive, so ids run from 4 to
  // vocab_size − 2.
  at::Tensor sentences = at::randint(4, c->vocab_size - 1, {64, 16}, longs);
  // Multiply-adds of a pass over [batch, T] tokens, the products' and the
  // attention's.
  auto flops = [&](int64_t batch, int64_t T) {
    // Per layer, 2·tokens·(4d² for the four projections + 2df for the feed-forward pair) plus
    // 4·tokens·T·d for scores and weighted values, plus the classifier. For the 512 window, d=1024
    // and f=4096 give about 12.88e9 + 1.07e9 per layer, or about 335 GFLOP over 24 layers.
    const double d = static_cast<double>(c->hidden_size), f = static_cast<double>(c->intermediate_size);
    const double tokens = static_cast<double>(batch * T);
    return static_cast<double>(c->num_hidden_layers) * (2 * tokens * (4 * d * d + 2 * d * f) + 4 * tokens * T * d) +
           2 * tokens * d * static_cast<double>(labels);
  };
  std::printf("%-10s %-44s %-44s\n", "threads", "512-token input", "64 sentences x 16");
  for (int threads : settings(cores)) {
    set_threads(threads);
    double rate[2];
    std::string floor_text[2];
    const at::Tensor* inputs[2] = {&window, &sentences};
    for (int k = 0; k < 2; ++k) {
      const at::Tensor& ids = *inputs[k];
      at::Tensor mask = at::ones_like(ids);
      (*model)->logits(ids, mask);  // warm
      // The peak is measured right before each figure, at the same thread count.
      const double peak = bench::peak_flops(threads);
      std::vector<double> times;
      // Takes the median of three runs; 1024 tokens in 0.5 s reads as 2048 tok/s.
      for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        (*model)->logits(ids, mask);
        times.push_back(seconds_since(t));
      }
      rate[k] = static_cast<double>(ids.numel()) / median(times);
      floor_text[k] = against_floor(median(times), flops(ids.size(0), ids.size(1)), peak);
    }
    char a[64], b[64];
    std::snprintf(a, sizeof a, "%.0f tok/s", rate[0]);
    std::snprintf(b, sizeof b, "%.0f tok/s", rate[1]);
    std::printf("%-10d %-44s %-44s (load %.1f)\n", threads, (std::string(a) + " (" + floor_text[0] + ")").c_str(),
                (std::string(b) + " (" + floor_text[1] + ")").c_str(), load_average());
    std::fflush(stdout);
  }
  fs::remove(weights);
  return 0;
}

// Unlike bench_xlmr, this times a single encode per length and thread setting, and also records
// the rise in peak resident memory.
int bench_longt5(const fs::path& dir, int cores, const std::vector<int64_t>& lengths) {
  nlohmann::json j = fixture_config("long-t5-tglobal-tiny",
                                    {{"d_model", 768}, {"d_kv", 64}, {"d_ff", 2048}, {"num_layers", 12},
                                     {"num_decoder_layers", 12}, {"num_heads", 12}, {"vocab_size", 32128},
                                     {"local_radius", 127}, {"global_block_size", 16}, {"n_positions", 4096}});
  auto c = parse_long_t5_config(j.dump());
  if (!c) return std::fprintf(stderr, "%s\n", c.error().c_str()), 1;
  // The layout gives the parameter count printed in the header line.
  auto layout = models::model_layout(*models::find_family("LongT5"), j.dump());
  if (!layout) return std::fprintf(stderr, "%s\n", layout.error().c_str()), 1;
  const std::string weights = (dir / "long-t5-base.safetensors").string();
  const std::string config = (dir / "long-t5-base.json").string();
  std::ofstream(config) << j.dump();
  auto t0 = Clock::now();
  if (auto written = transformers::testing::write_random_model("LongT5", config, weights); !written) {
    return std::fprintf(stderr, "%s\n", written.error().c_str()), 1;
  }
  bench::settle(weights.c_str());
  std::printf("\nlong-t5-tglobal-base (%lld parameters): %.2f GB of random fp32 weights written in %.1f s\n",
              static_cast<long long>(layout->weights),
              static_cast<double>(fs::file_size(weights)) / 1e9, seconds_since(t0));
  auto file = SafeTensors::open(weights);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().c_str()), 1;
  WeightReader reader(*file);
  auto model = models::T5Model::build(*c, reader);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().c_str()), 1;

  at::manual_seed(2);
  auto longs = at::TensorOptions().dtype(at::kLong);
  set_threads(cores);
  {
    at::Tensor warm = at::randint(3, 32000, {1, 512}, longs);
    (*model)->encode(warm, at::ones_like(warm));  // the weights into memory
  }
  // Multiply-adds of the encoder over n tokens: the products (attention,
  // gated feed-forward) and each block's scores against three blocks and
  // the global tokens.
  auto flops = [&](int64_t n) {
    // inner = 12·64 = 768, L = 128 and G = n/16. For n = 4096, 3L + G = 640: about 57.98e9 for
    // projections and gated feed-forward plus 8.05e9 for attention per layer, roughly 792 GFLOP
    // over 12 layers.
    const double d = static_cast<double>(c->d_model), inner = static_cast<double>(c->num_heads * c->d_kv);
    const double f = static_cast<double>(c->d_ff), t = static_cast<double>(n);
    const double L = static_cast<double>(c->local_radius + 1), G = static_cast<double>(n / c->global_block_size);
    return static_cast<double>(c->num_layers) * (2 * t * (4 * d * inner + 3 * d * f) + 4 * t * (3 * L + G) * inner);
  };
  std::printf("%-10s %-10s %-40s %22s\n", "tokens", "threads", "encoder", "memory peak (beyond)");
  for (int64_t n : lengths) {
    for (int threads : settings(cores)) {
      set_threads(threads);
      at::Tensor ids = at::randint(3, 32000, {1, n}, longs);
      at::Tensor mask = at::ones_like(ids);
      const double peak = bench::peak_flops(threads);
      // Takes the resident size first, then resets the high-water mark to it, so VmHWM − before is
      // the encode's rise in peak memory, printed in MB (kB / 1024).
      const long before = status_kb("VmRSS");
      reset_peak();
      auto t = Clock::now();
      at::Tensor out = (*model)->encode(ids, mask);
      const double secs = seconds_since(t);
      const long peak_kb = status_kb("VmHWM");
      char text[96];
      std::snprintf(text, sizeof text, "%.2f s (%s)", secs, against_floor(secs, flops(n), peak).c_str());
      std::printf("%-10lld %-10d %-40s %16.0f MB   (load %.1f)\n", static_cast<long long>(n), threads, text,
                  static_cast<double>(peak_kb - before) / 1024.0, load_average());
      std::fflush(stdout);
    }
  }
  fs::remove(weights);
  return 0;
}

}  // namespace

// A non-negative result from parse_options is taken as the exit code; the callback returns false
// for keys it does not know.
int main(int argc, char** argv) {
  std::string which = "xlmr,longt5";
  std::string dir = fs::temp_directory_path().string();
  std::vector<int64_t> lengths = {4096, 16384};
  const int parsed = bench::parse_options(argc, argv, usage, [&](const std::string& k, const std::string& v) {
    if (k == "--models") which = v;
    else if (k == "--dir") dir = v;
    else if (k == "--threads") g_threads = bench::numbers<int>(v);
    else if (k == "--lengths") lengths = bench::numbers<int64_t>(v);
    else return false;
    return true;
  });
  if (parsed >= 0) return parsed;
  const int cores = transformers::detail::usable_cores();
  std::printf("%d usable cores\n", cores);
  // Putting the process id in the name keeps runs from sharing a folder; the folder and everything
  // in it are removed at the end.
  const fs::path work = fs::path(dir) / ("lh-encoder-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  int rc = 0;
  // A substring test, so "xlmr", "longt5" or both select the benches; rc ORs their 0 or 1 results.
  if (which.find("xlmr") != std::string::npos) rc |= bench_xlmr(work, cores);
  if (which.find("longt5") != std::string::npos) rc |= bench_longt5(work, cores, lengths);
  fs::remove_all(work);
  return rc;
}
