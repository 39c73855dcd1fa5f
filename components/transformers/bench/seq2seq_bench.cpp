// Real-size encoder-decoder models on random weights: build from a page-cached
// model.safetensors, encoder time for 128 tokens, decode time per generated
// token with 1 and 4 beams, under several thread settings, next to this
// machine's memory bandwidth and the memory bound per token it implies.
//
//   seq2seq_bench [--models bart,nllb] [--dir DIR] [--steps N]
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "compute.hpp"
#include "kernels.hpp"
#include "generation/generation.hpp"
#include "models/family.hpp"
#include "timing.hpp"
#include "transformers_testing/random_weights.hpp"

using namespace transformers;
using bench::Clock;
using bench::median;
using bench::seconds_since;
namespace fs = std::filesystem;

namespace {

// Bytes moved per second (read + written) by a large copy on `threads` threads.
double copy_bandwidth(int threads) {
  const std::size_t bytes = std::size_t{1} << 30;
  std::vector<char> a(bytes, 1), b(bytes, 2);
  std::vector<double> rates;
  for (int rep = 0; rep < 5; ++rep) {
    auto t = Clock::now();
    std::vector<std::thread> pool;
    const std::size_t part = bytes / static_cast<std::size_t>(threads);
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, i] { std::memcpy(b.data() + i * part, a.data() + i * part, part); });
    }
    for (auto& th : pool) th.join();
    rates.push_back(2.0 * static_cast<double>(bytes) / seconds_since(t));
  }
  return *std::max_element(rates.begin(), rates.end());
}

void set_blas_threads(int n) {
  using SetThreads = void (*)(int);
  if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))) set(n);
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
  at::Tensor encode(const at::Tensor& ids, const at::Tensor& mask) override {
    auto t = Clock::now();
    at::Tensor r = m_.encode(ids, mask);
    encode_seconds += seconds_since(t);
    return r;
  }
  at::Tensor decode(const at::Tensor& ids, const at::Tensor& enc, const at::Tensor& mask, DecoderCache* c) override {
    return m_.decode(ids, enc, mask, c);
  }

 private:
  Seq2SeqModel& m_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string which = "bart,nllb";
  std::string dir = fs::temp_directory_path().string();
  int steps = 24;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--models") which = argv[i + 1];
    else if (k == "--dir") dir = argv[i + 1];
    else if (k == "--steps") steps = std::stoi(argv[i + 1]);
  }
  const int cores = transformers::detail::usable_cores();
  // The library's own start-up settings (allocator, pools); each row below
  // then sets its thread counts.
  transformers::detail::configure_compute_threads();
  const double bw1 = copy_bandwidth(1), bwn = copy_bandwidth(cores);
  std::printf("memory bandwidth (1 GiB copy, read + written): %.1f GB/s on 1 thread, %.1f GB/s on %d threads\n",
              bw1 / 1e9, bwn / 1e9, cores);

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
    const double bound_bytes = step_bytes(*c);

    // Threads of the linear layers' pool, of libtorch's pool and of OpenBLAS.
    // The library runs with all cores / 1 / 1; the third is the reference
    // implementation's best setting (its products in OpenBLAS on every core).
    struct Threads {
      int pool, torch, blas;
    };
    const std::vector<Threads> settings = {{1, 1, 1}, {cores, 1, 1}, {1, 1, cores}, {1, cores, 1}};
    std::printf("%-24s %12s %14s %14s %14s\n", "threads (ours/torch/blas)", "encode 128", "token 1 beam",
                "token 4 beams", "bound/token");
    at::manual_seed(1);
    at::Tensor ids = at::randint(4, c->vocab_size - 1, {1, 128}, at::TensorOptions().dtype(at::kLong));
    at::Tensor mask = at::ones_like(ids);
    for (const auto& s : settings) {
      kernels::set_threads(s.pool);
      at::set_num_threads(s.torch);
      set_blas_threads(s.blas);
      model->encode(ids, mask);  // warm
      std::vector<double> enc;
      for (int i = 0; i < 3; ++i) {
        auto t = Clock::now();
        model->encode(ids, mask);
        enc.push_back(seconds_since(t));
      }
      double per_token[2] = {0, 0};
      int beam_counts[2] = {1, 4};
      for (int k = 0; k < 2; ++k) {
        // No end token before the limit: exactly `steps` generated tokens.
        GenerationConfig g;
        g.num_beams = beam_counts[k];
        g.max_length = steps + 1;
        g.min_length = steps + 1;
        g.decoder_start_token_id = c->generation.decoder_start_token_id;
        g.eos_token_id = c->eos_token_id;
        g.pad_token_id = c->pad_token_id;
        Timed timed(*model);
        auto t = Clock::now();
        auto out = generate(timed, ids, mask, g);
        const double total = seconds_since(t);
        if (!out) {
          std::fprintf(stderr, "%s\n", out.error().c_str());
          return 1;
        }
        per_token[k] = (total - timed.encode_seconds) / steps;
      }
      const double bw = std::max({s.pool, s.torch, s.blas}) == 1 ? bw1 : bwn;
      char label[32];
      std::snprintf(label, sizeof label, "%d / %d / %d", s.pool, s.torch, s.blas);
      std::printf("%-24s %10.3f s %12.4f s %12.4f s %12.4f s\n", label, median(enc), per_token[0], per_token[1],
                  bound_bytes / bw);
      std::fflush(stdout);
    }
    model.reset();
    fs::remove_all(work);
  }
  return 0;
}
