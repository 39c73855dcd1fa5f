// The three model services end to end on the endpoint: a gRPC client, the
// service host in a process of its own, the real download cache and the test
// hub. Not run by the tests.
//
//   lh_services_bench tiny [calls]     the tiny reference models: the services' own
//                                      overhead (cache look-ups, build, splitting)
//   lh_services_bench real DIR         real-size random weights written under DIR:
//                                      NLLB-200 1.3B, bart-large-cnn, xlm-roberta-large
//
// Times per call come from the client; the model's own time from the
// services' second progress lines, which carry it at full precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "../tests/endpoint_support.hpp"
#include "nlp_tasks/ner_service/client.hpp"
#include "nlp_tasks/summarization_service/client.hpp"
#include "nlp_tasks/translation_service/client.hpp"
#include "transformers_testing/random_weights.hpp"

namespace {

using namespace endpoint;

// Gives floating-point seconds, so sub-second intervals keep their fraction: 2500 ms becomes 2.5.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The duration at the end of "... in 1.234567s\n", in seconds.
double line_seconds(const std::string& line) {
  // Searching from the end picks the last " in ", so words earlier in the line that contain it are
  // passed over.
  const auto at = line.rfind(" in ");
  std::string d = line.substr(at + 4);
  while (!d.empty() && d.back() == '\n') d.pop_back();
  double scale = 1;
  std::string unit;
  // The suffix sets both the scale and how many unit characters to strip. The bare-seconds case
  // comes last because "ms" and "ns" also end in "s". For example, "1.5ms" strips two characters
  // and gives 1.5 * 1e-3 = 0.0015.
  if (d.ends_with("ms")) scale = 1e-3, unit = "ms";
  else if (d.ends_with("\xC2\xB5s")) scale = 1e-6, unit = "\xC2\xB5s";
  else if (d.ends_with("ns")) scale = 1e-9, unit = "ns";
  else scale = 1, unit = "s";
  // strtod reads the number left once the unit is cut off; "1.234567s" strips one character and
  // gives 1.234567 * 1.
  return std::strtod(d.substr(0, d.size() - unit.size()).c_str(), nullptr) * scale;
}

// The vector is taken by value, so sorting leaves the caller's samples untouched. An even count
// returns the upper middle element: {1,2,3,4} gives 3. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both fields are in seconds; model stays 0 when the host's line carries no time.
struct Timed {
  double total = 0;  // the whole call, seen by the client
  double model = 0;  // the model's work, from the second line
};

// Pairs the client's wall time for one call with the model time the host reports. A failed call,
// or fewer than two new host lines, ends the whole program with status 1 rather than printing a
// partial row.
template <class Call>
Timed timed(HostProcess& host, Call call) {
  // Counting the host's lines before the call means only what this call produced is read
  // afterwards.
  const std::size_t mark = host.lines().size();
  const auto t0 = Clock::now();
  const bool ok = call();
  // The clock stops as soon as the call returns, before the host's lines are read, so reading them
  // does not count toward the total.
  Timed t{seconds(Clock::now() - t0), 0};
  auto lines = host.lines_after(mark, 2);
  if (!ok || lines.size() < 2) {
    std::fprintf(stderr, "call failed: %s\n", host.errors().c_str());
    std::exit(1);
  }
  // Entity recognition's line carries no time.
  if (lines[1].rfind("Recognized ", 0) != 0) t.model = line_seconds(lines[1]);
  return t;
}

// Builds n space-separated words by cycling through the 34-word pool, so any n gives the same text
// every run. words(3) is "the council said", and the word at index 34 wraps back to "the".
std::string words(std::size_t n) {
  static const char* const pool[] = {"the",     "council", "said",   "on",      "Tuesday", "that",   "its",
                                     "new",     "plan",    "would",  "reduce",  "traffic", "in",     "the",
                                     "old",     "town",    "by",     "a",       "third",   "before", "2030,",
                                     "and",     "that",    "buses",  "will",    "run",     "every",  "ten",
                                     "minutes.", "Anna",   "Berg",   "of",      "Stockholm", "agreed."};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(pool[i % (sizeof pool / sizeof *pool)]);
  return out;
}

// Each case runs once untimed, then `calls` timed runs are reduced to medians. A count of zero or
// less leaves the vectors empty, and every median prints as 0.
int tiny(int calls) {
  FixtureHub hub;
  TempDir cache;
  HostProcess host(host_env(cache.path(), hub->url()));
  const std::string addr = host.address();
  const std::string sentence = "The package manager could not find the requested file.";
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"translate (one chunk, nllb tiny)",
       [&] { return nlp_tasks::translation_service::translate(addr, sentence, "eng", "fra").ok(); }},
      {"summarize (BART tiny)", [&] { return nlp_tasks::summarization_service::summarize(addr, sentence, "BART").ok(); }},
      {"summarize (T5 tiny)", [&] { return nlp_tasks::summarization_service::summarize(addr, sentence, "T5").ok(); }},
      {"recognize (xlm-roberta tiny)",
       [&] { return nlp_tasks::ner_service::recognize_entities(addr, "Angela Merkel met Emmanuel Macron.", "eng").ok(); }},
  };
  std::printf("%-34s %12s %12s %12s\n", "call (files cached)", "total ms", "model ms", "rest ms");
  for (const auto& c : cases) {
    // The result is discarded because this call fetches the files from the hub, which would skew
    // the cached medians.
    timed(host, c.call);  // downloads the files
    std::vector<double> total, model;
    for (int i = 0; i < calls; ++i) {
      auto t = timed(host, c.call);
      total.push_back(t.total * 1e3);
      model.push_back(t.model * 1e3);
    }
    // "rest" is the median total minus the median model time, not the median of per-call
    // differences. For entity recognition the model time stays 0, so rest equals the total.
    std::printf("%-34s %12.2f %12.2f %12.2f\n", c.name, median(total), median(model), median(total) - median(model));
  }
  return 0;
}

// config.json of a fixture with the real model's sizes.
nlohmann::json real_config(const std::string& folder, const nlohmann::json& sizes) {
  // Starts from the tiny fixture's config, so every field that `sizes` does not name keeps the
  // fixture's value.
  auto j = nlohmann::json::parse(read_file(fs::path(LH_REF_MODELS_DIR) / folder / "config.json"));
  for (auto& [k, v] : sizes.items()) j[k] = v;
  return j;
}

// Replaces whatever is at `to` with a symlink to `from`. The error code only covers the removal of
// a missing file; create_symlink still throws if it fails.
void link(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path());
  fs::remove(to, ec);
  fs::create_symlink(from, to);
}

// Each model is generated only when its model.safetensors is absent, so a second run on the same
// DIR reuses the several GB already written and goes straight to timing.
int real(const fs::path& dir) {
  const fs::path hub_root = dir / "hub";
  const fs::path fixtures = LH_REF_MODELS_DIR;
  const fs::path nllb = hub_root / "datasets" / kNllbRepo;
  const fs::path bart = hub_root / "facebook/bart-large-cnn";
  const fs::path xlmr = hub_root / "xlm-roberta-large-finetuned-conll03-english";
  auto t0 = Clock::now();
  // Only the weights file is checked: a folder that has a config but no weights is written again.
  if (!fs::exists(nllb / "model.safetensors")) {
    auto j = real_config("nllb-200-tiny", {{"d_model", 1024}, {"encoder_layers", 24}, {"decoder_layers", 24},
                                           {"encoder_attention_heads", 16}, {"decoder_attention_heads", 16},
                                           {"encoder_ffn_dim", 8192}, {"decoder_ffn_dim", 8192}, {"vocab_size", 256206}});
    fs::create_directories(nllb);
    std::ofstream(nllb / "config.json") << j.dump(2);
    auto written = transformers::testing::write_random_model("NLLB", (nllb / "config.json").string(),
                                                             (nllb / "model.safetensors").string());
    if (!written) {
      std::fprintf(stderr, "cannot write the NLLB weights: %s\n", written.error().c_str());
      return 1;
    }
    // Only the weights are generated; the tokenizer files are symlinks into the tiny fixture.
    for (const char* f : {"tokenizer.json", "sentencepiece.bpe.model"}) link(fixtures / "nllb-200-tiny" / f, nllb / f);
  }
  if (!fs::exists(bart / "model.safetensors")) {
    auto j = real_config("bart-large-cnn-tiny", {{"d_model", 1024}, {"encoder_layers", 12}, {"decoder_layers", 12},
                                                 {"encoder_attention_heads", 16}, {"decoder_attention_heads", 16},
                                                 {"encoder_ffn_dim", 4096}, {"decoder_ffn_dim", 4096}, {"vocab_size", 50264}});
    fs::create_directories(bart);
    std::ofstream(bart / "config.json") << j.dump(2);
    auto written = transformers::testing::write_random_model("Bart", (bart / "config.json").string(),
                                                             (bart / "model.safetensors").string());
    if (!written) {
      std::fprintf(stderr, "cannot write the BART weights: %s\n", written.error().c_str());
      return 1;
    }
    // The BART vocabulary files are linked under a roberta-large folder of the hub, not beside the
    // BART weights.
    for (const char* f : {"vocab.json", "merges.txt"}) link(fixtures / "bart-large-cnn-tiny" / f, hub_root / "roberta-large" / f);
  }
  if (!fs::exists(xlmr / "model.safetensors")) {
    const fs::path tiny = fixtures / "xlm-roberta-large-finetuned-conll03-english-tiny";
    write_scaled_model(tiny, xlmr,
                       {{{32, 1024}, {64, 4096}, {1002, 250002}},
                        {{"hidden_size", 1024}, {"intermediate_size", 4096}, {"num_hidden_layers", 24},
                         {"num_attention_heads", 16}, {"vocab_size", 250002}},
                        24});
    link(tiny / "sentencepiece.bpe.model", xlmr / "sentencepiece.bpe.model");
  }
  // On a reused DIR the elapsed time covers only the existence checks. Sizes are decimal GB (1e9
  // bytes).
  std::printf("random real-size weights ready in %.1f s: NLLB %.2f GB, BART %.2f GB, XLM-R %.2f GB\n",
              seconds(Clock::now() - t0), fs::file_size(nllb / "model.safetensors") / 1e9,
              fs::file_size(bart / "model.safetensors") / 1e9, fs::file_size(xlmr / "model.safetensors") / 1e9);

  // The hub serves hub_root. If it cannot start, its error is printed and the bench returns 1
  // before any host is launched.
  auto hub = test_hub::Hub::start({hub_root});
  if (!hub) {
    std::fprintf(stderr, "%s\n", hub.error().c_str());
    return 1;
  }
  TempDir cache;
  HostProcess host(host_env(cache.path(), (*hub)->url()));
  const std::string addr = host.address();

  // One chunk of 512 characters.
  std::string chunk = words(120);
  // words(120) runs well over 512 characters, so resize only truncates. The chunk may end
  // mid-word, and the loop below keeps it from ending on a space.
  chunk.resize(512);
  while (chunk.back() == ' ') chunk.pop_back();
  const std::string article = words(600), text300 = words(300);
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"translate 512 characters (NLLB-200 1.3B)",
       [&] { return nlp_tasks::translation_service::translate(addr, chunk, "eng", "deu").ok(); }},
      {"summarize 600 words (bart-large-cnn)",
       [&] { return nlp_tasks::summarization_service::summarize(addr, article, "BART").ok(); }},
      {"entities of 300 words (xlm-roberta-large)",
       [&] { return nlp_tasks::ner_service::recognize_entities(addr, text300, "eng").ok(); }},
  };
  for (const auto& c : cases) {
    // The cache is new, so the first call includes the download and is reported on its own line.
    auto first = timed(host, c.call);
    std::printf("\n%s\n  first call (download into the cache): %.1f s\n", c.name, first.total);
    // Runs a single cached call per case.
    for (int i = 0; i < 1; ++i) {
      auto t = timed(host, c.call);
      // Entity recognition leaves the model time at 0, so only its total is printed. Otherwise,
      // 2.0 s total and 1.5 s model gives 0.50 s of look-ups and build, 25%.
      if (t.model > 0) {
        std::printf("  cached: %.2f s per call, model work %.2f s, look-ups and build %.2f s (%.0f%%)\n", t.total,
                    t.model, t.total - t.model, 100.0 * (t.total - t.model) / t.total);
      } else {
        std::printf("  cached: %.2f s per call (look-ups, build and prediction)\n", t.total);
      }
    }
  }
  return 0;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: lh_services_bench [tiny [CALLS]] | real DIR | -h | --help\n"
               "The translation, summarization and entity services end to end: a gRPC client, the service\n"
               "host in a process of its own, the download cache and the test hub.\n"
               "  tiny [CALLS]  the tiny reference models, the median of CALLS calls each (default 10):\n"
               "                the services' own overhead (the default mode)\n"
               "  real DIR      real-size random weights written under DIR first (several GB):\n"
               "                NLLB-200 1.3B, bart-large-cnn, xlm-roberta-large\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each row appear as soon as it is printed, even when stdout is piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // With no argument, tiny mode runs with 10 calls.
  const std::string mode = argc > 1 ? argv[1] : "tiny";
  if (mode == "-h" || mode == "--help") {
    usage(stdout);
    return 0;
  }
  // atoi gives 0 for a count that is not a number, so every median prints as 0.
  if (mode == "tiny") return tiny(argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "real" && argc > 2) return real(argv[2]);
  // Unknown modes, and "real" without DIR, reach here: usage goes to stderr and the exit status is
  // 2, whereas help goes to stdout with status 0.
  usage(stderr);
  return 2;
}
