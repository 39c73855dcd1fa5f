// Real-size encoder-decoder models on random weights: build from a page-cached
// model.safetensors, encoder time for 128 tokens, the time of a decoding step
// with 1 and 4 beams (and per generated token, the first step included), on
// one thread and on every core, each beside its floor on this machine: a step
// reads every decoder weight once, so its floor is those bytes over the read
// bandwidth (measured just before); the encoder's is its arithmetic at the
// peak multiply-add rate (or its weights' bytes, if more).
//
//   seq2seq_bench [--models bart,nllb] [--dir DIR] [--steps N] [--threads 1,8] [--tokens FILE]
#include <ATen/ATen.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "compute.hpp"
#include "floors.hpp"
#include "generation/generation.hpp"
#include "kernels.hpp"
#include "kernels/pool.hpp"
#include "models/family.hpp"
#include "options.hpp"
#include "timing.hpp"
#include "transformers_testing/random_weights.hpp"

using namespace transformers;
using bench::Clock;
using bench::median;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
      "usage: seq2seq_bench [--models bart,nllb] [--dir DIR] [--steps N] [--threads 1,8] [--tokens FILE]\n"
      "  --models   which of bart-large-cnn and nllb-200-1.3B to run (default both; 1.6 and 5.5 GB of\n"
      "             random weights are written to DIR first)\n"
      "  --dir      where the weights are written (default: the temporary folder)\n"
      "  --steps    tokens generated per measure (default 24)\n"
      "  --threads  thread counts of the products' pool (default: 1 and the usable cores)\n"
      "  --tokens   the generated tokens of an earlier run: compared with this run's, or written\n"
      "             there when the file does not exist\n");
}

double flops_of_encoder(const BartLikeConfig& c, int64_t tokens) {
  const double d = static_cast<double>(c.d_model), f = static_cast<double>(c.encoder_ffn_dim), t = tokens;
  return static_cast<double>(c.encoder_layers) * (2 * t * (4 * d * d + 2 * d * f) + 4 * t * t * d);
}

double bytes_of_encoder(const BartLikeConfig& c) {
  const double d = static_cast<double>(c.d_model), f = static_cast<double>(c.encoder_ffn_dim);
  return 4.0 * static_cast<double>(c.encoder_layers) * (4 * d * d + 2 * d * f);
}

// MB of a field of /proc/self/status ("VmRSS", "RssAnon").
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

std::string ratio(double seconds, double floor) {
  char b[64];
  std::snprintf(b, sizeof b, "(floor %.4f, %.2fx)", floor, floor > 0 ? seconds / floor : 0.0);
  return b;
}

struct BenchModel {
  std::string name;
  const char* family;
  runtime::Result<BartLikeConfig, std::string> (*parse)(std::string_view);
  const char* folder;  // fixture whose config.json has the real fields
  nlohmann::json sizes;
};

// Weights one decoder step reads: every decoder weight but the cross-attention
// key/value projections (computed once per input), and the output projection.
double step_bytes(const BartLikeConfig& c) {
  const double d = static_cast<double>(c.d_model), f = static_cast<double>(c.decoder_ffn_dim);
  const double layer = 6 * (d * d + d) + 2 * d * f + f + d + 3 * 2 * d;
  return 4.0 * (static_cast<double>(c.decoder_layers) * layer + static_cast<double>(c.vocab_size) * d);
}

// Forwards to a model and keeps the time its encoder took, so that the
// decoding time of a generation is its total less that.
class Timed : public Seq2SeqModel {
 public:
  explicit Timed(Seq2SeqModel& m) : m_(m) {}
  double encode_seconds = 0;
  double encode_jobs = 0, encode_job_seconds = 0;  // on the pool
  at::Tensor encode(const at::Tensor& ids, const at::Tensor& mask) override {
    const auto before = kernels::Pool::instance().totals();
    auto t = Clock::now();
    at::Tensor r = m_.encode(ids, mask);
    encode_seconds += seconds_since(t);
    const auto after = kernels::Pool::instance().totals();
    encode_jobs += static_cast<double>(after.jobs - before.jobs);
    encode_job_seconds += after.seconds - before.seconds;
    return r;
  }
  std::vector<double> steps;  // each decoding step's time
  at::Tensor decode(const at::Tensor& ids, const at::Tensor& enc, const at::Tensor& mask, DecoderCache* c) override {
    auto t = Clock::now();
    at::Tensor r = m_.decode(ids, enc, mask, c);
    steps.push_back(seconds_since(t));
    return r;
  }

 private:
  Seq2SeqModel& m_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string which = "bart,nllb";
  std::string dir = fs::temp_directory_path().string();
  std::string tokens_file;
  int steps = 24;
  std::vector<int> thread_counts;
  const int parsed = bench::parse_options(argc, argv, usage, [&](const std::string& k, const std::string& v) {
    if (k == "--models") which = v;
    else if (k == "--dir") dir = v;
    else if (k == "--steps") steps = std::stoi(v);
    else if (k == "--tokens") tokens_file = v;
    else if (k == "--threads") thread_counts = bench::numbers<int>(v);
    else return false;
    return true;
  });
  if (parsed >= 0) return parsed;
  if (steps < 2) {
    std::fprintf(stderr, "--steps must be at least 2: a step is timed apart from the first\n");
    return 2;
  }
  const int cores = transformers::detail::usable_cores();
  if (thread_counts.empty()) thread_counts = {1, cores};
  // The library's own start-up settings (allocator, pools).
  transformers::detail::configure_compute_threads();
  std::map<int, double> bandwidth, peak;
  for (int t : thread_counts) {
    bandwidth[t] = bench::read_bandwidth(t);
    peak[t] = bench::peak_flops(t);
    std::printf("%d thread%s: read bandwidth %.1f GB/s, peak fp32 %.0f GFLOP/s\n", t, t == 1 ? "" : "s",
                bandwidth[t] / 1e9, peak[t] / 1e9);
  }

  // The tokens of every generation, "model beams", the same on every thread count.
  std::map<std::string, std::vector<int64_t>> generated;
  bool same = true;

  const std::string fixtures = LH_REF_MODELS_DIR;
  const std::vector<BenchModel> models_to_run = {
      {"bart-large-cnn", "Bart", parse_bart_config, "bart-large-cnn-tiny",
       {{"d_model", 1024}, {"encoder_layers", 12}, {"decoder_layers", 12}, {"encoder_attention_heads", 16},
        {"decoder_attention_heads", 16}, {"encoder_ffn_dim", 4096}, {"decoder_ffn_dim", 4096}, {"vocab_size", 50264}}},
      {"nllb-200-1.3B", "NLLB", parse_nllb_config, "nllb-200-tiny",
       {{"d_model", 1024}, {"encoder_layers", 24}, {"decoder_layers", 24}, {"encoder_attention_heads", 16},
        {"decoder_attention_heads", 16}, {"encoder_ffn_dim", 8192}, {"decoder_ffn_dim", 8192}, {"vocab_size", 256206}}},
  };
  for (const auto& bm : models_to_run) {
    if (which.find(bm.name.substr(0, 4)) == std::string::npos) continue;
    std::ifstream in(fixtures + "/" + bm.folder + "/config.json");
    nlohmann::json j = nlohmann::json::parse(in);
    for (auto& [k, v] : bm.sizes.items()) j[k] = v;
    const fs::path work = fs::path(dir) / ("lh-bench-" + bm.name);
    fs::create_directories(work);
    const std::string config = (work / "config.json").string(), weights = (work / "model.safetensors").string();
    std::ofstream(config) << j.dump();
    auto c = bm.parse(j.dump());
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().c_str());
      return 1;
    }
    auto t0 = Clock::now();
    if (auto written = transformers::testing::write_random_model(bm.family, config, weights); !written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    bench::settle(weights.c_str());
    std::printf("\n%s: %.2f GB of random fp32 weights written in %.1f s (now in the page cache)\n", bm.name.c_str(),
                static_cast<double>(fs::file_size(weights)) / 1e9, seconds_since(t0));

    std::vector<double> builds;
    std::unique_ptr<Seq2SeqModel> model;
    for (int i = 0; i < 5; ++i) {
      auto t = Clock::now();
      auto file = SafeTensors::open(weights);
      auto b = models::build_model(*models::find_family(bm.family), config, *file, at::kCPU);
      builds.push_back(seconds_since(t));
      if (!b) {
        std::fprintf(stderr, "%s\n", b.error().c_str());
        return 1;
      }
      model = std::move(b->seq2seq);
    }
    std::printf("build: %.4f s (median of 5)\n", median(builds));
    const double step = step_bytes(*c);
    std::printf("a decoding step reads %.2f GB of weights; the encoder multiplies %.1f GFLOP for 128 tokens\n",
                step / 1e9, flops_of_encoder(*c, 128) / 1e9);
    std::printf("%-8s %-36s %-36s %-36s\n", "threads", "encode 128, s", "step 1 beam, s", "step 4 beams, s");
    at::manual_seed(1);
    at::Tensor ids = at::randint(4, c->vocab_size - 1, {1, 128}, at::TensorOptions().dtype(at::kLong));
    at::Tensor mask = at::ones_like(ids);
    for (int threads : thread_counts) {
      kernels::set_threads(threads);
      model->encode(ids, mask);  // warm
      std::vector<double> enc;
      for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        model->encode(ids, mask);
        enc.push_back(seconds_since(t));
      }
      double per_token[2] = {0, 0}, per_step[2] = {0, 0};
      std::string where[2];
      const int beam_counts[2] = {1, 4};
      auto settings = [&](int beams, int tokens) {
        // No end token before the limit: exactly `tokens` generated tokens.
        GenerationConfig g;
        g.num_beams = beams;
        g.max_length = tokens + 1;
        g.min_length = tokens + 1;
        g.decoder_start_token_id = c->generation.decoder_start_token_id;
        g.eos_token_id = c->eos_token_id;
        g.pad_token_id = c->pad_token_id;
        return g;
      };
      // The first touch of the mapped decoder weights (page faults) belongs
      // to the first generation after a build, not to a step.
      (void)generate(*model, ids, mask, settings(1, 2));
      // The read bandwidth again, now: this machine's memory speed changes
      // from minute to minute, and a floor is only worth the moment it was
      // taken in.
      bandwidth[threads] = bench::read_bandwidth(threads);
      for (int k = 0; k < 2; ++k) {
        const GenerationConfig g = settings(beam_counts[k], steps);
        Timed timed(*model);
        const auto pool_before = kernels::Pool::instance().totals();
        auto t = Clock::now();
        auto out = generate(timed, ids, mask, g);
        const double total = seconds_since(t);
        // Where a step's time goes: the jobs on the pool (the products, mostly)
        // and the rest, between them on the calling thread.
        const auto pool_after = kernels::Pool::instance().totals();
        per_token[k] = (total - timed.encode_seconds) / steps;
        if (threads > 1) {
          char w[160];
          const double in_jobs = (pool_after.seconds - pool_before.seconds - timed.encode_job_seconds) / steps;
          const double jobs = (static_cast<double>(pool_after.jobs - pool_before.jobs) - timed.encode_jobs) / steps;
          std::snprintf(w, sizeof w, "%d beam%s: %.0f jobs on the pool per token, %.1f ms in them, %.1f ms between",
                        beam_counts[k], beam_counts[k] == 1 ? "" : "s", jobs, in_jobs * 1e3,
                        (per_token[k] - in_jobs) * 1e3);
          where[k] = w;
        }
        if (!out) {
          std::fprintf(stderr, "%s\n", out.error().c_str());
          return 1;
        }
        // A step as the floor counts it: every step but the first, which also
        // computes the cross-attention's keys and values of the input.
        per_step[k] = median(std::vector<double>(timed.steps.begin() + 1, timed.steps.end()));
        const std::string key = bm.name + " " + std::to_string(beam_counts[k]);
        auto [at_key, fresh] = generated.emplace(key, out->front().tokens);
        if (!fresh && at_key->second != out->front().tokens) {
          std::printf("  %s beams: other tokens on %d threads than on %d\n", bm.name.c_str(), threads,
                      thread_counts.front());
          same = false;
        }
      }
      const double enc_floor = std::max(flops_of_encoder(*c, 128) / peak[threads], bytes_of_encoder(*c) / bandwidth[threads]);
      const double step_floor = step / bandwidth[threads];
      std::printf("%-8d %-36s %-36s %-36s\n", threads,
                  (std::to_string(median(enc)).substr(0, 6) + " " + ratio(median(enc), enc_floor)).c_str(),
                  (std::to_string(per_step[0]).substr(0, 6) + " " + ratio(per_step[0], step_floor)).c_str(),
                  (std::to_string(per_step[1]).substr(0, 6) + " " + ratio(per_step[1], step_floor)).c_str());
      std::printf("         per generated token, the first step included: 1 beam %.4f s, 4 beams %.4f s "
                  "(floors at %.1f GB/s, measured just before)\n",
                  per_token[0], per_token[1], bandwidth[threads] / 1e9);
      for (const auto& w : where) {
        if (!w.empty()) std::printf("         %s\n", w.c_str());
      }
      std::fflush(stdout);
    }
    // Resident memory with the model loaded and run: the mapped weights are
    // shared with the page cache; what is the process's own is anonymous.
    std::printf("resident memory: %.0f MB, of it anonymous %.0f MB\n", status_mb("VmRSS"), status_mb("RssAnon"));
    model.reset();
    fs::remove_all(work);
  }

  // The tokens against an earlier run's (another build of the library).
  int rc = same ? 0 : 1;
  if (!tokens_file.empty()) {
    std::ifstream earlier(tokens_file);
    if (!earlier) {
      std::ofstream out(tokens_file);
      for (const auto& [key, toks] : generated) {
        out << key;
        for (int64_t t : toks) out << ' ' << t;
        out << '\n';
      }
      std::printf("\ngenerated tokens written to %s\n", tokens_file.c_str());
    } else {
      std::string line;
      int compared = 0, differ = 0;
      while (std::getline(earlier, line)) {
        std::istringstream ls(line);
        std::string name, beams;
        ls >> name >> beams;
        std::vector<int64_t> toks;
        for (int64_t t; ls >> t;) toks.push_back(t);
        auto it = generated.find(name + " " + beams);
        if (it == generated.end()) continue;
        ++compared;
        if (it->second != toks) {
          ++differ;
          std::printf("%s, %s beam(s): other tokens than in %s\n", name.c_str(), beams.c_str(), tokens_file.c_str());
        }
      }
      std::printf("\ngenerated tokens: %d of %d generations as in %s\n", compared - differ, compared,
                  tokens_file.c_str());
      if (differ) rc = 1;
    }
  }
  if (!same) std::printf("the thread counts gave different tokens\n");
  return rc;
}
