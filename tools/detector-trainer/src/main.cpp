// Trains the detector's forty model files from one plain-text corpus per language.
//
//   detector_trainer [--min-counts a,b,c,d,e] [--quality q] [--models-out DIR]
//                    [--eval-out DIR] [--eval-lines N] [--train-only] [--dev DIR]
//                    [--tune] [--grid RULES] [--floor ORDERS,MIN] LANGUAGE=CORPUS...
//
// LANGUAGE is a display name ("english"); CORPUS holds one line of running text
// per line. About 1% of the lines (by a hash of the line) are held out for an
// evaluation set and another 1% for a development set; neither is trained on.
// --train-only: the corpus files hold training lines only (the corpus builder
// has already set the held-out lines apart), so every line is counted.
// --dev DIR: development lines from DIR/<language>.tsv ("register<TAB>text").
// --models-out writes <dir>/<language>/<order>s.json.br; --eval-out writes up to
// N evaluation lines per language to <dir>/<language>.txt; --tune prints, for a
// grid of pruning rules, the compressed size and the accuracy on the
// development lines by length (1, 2-3, 4-9 and 10+ words).
// --grid "a,b,c,d,e a,b,c,d,e …": the pruning rules that --tune tries.
// --floor ORDERS,MIN: for orders 1..ORDERS, an n-gram seen MIN or more times in
// another language of the same script and missing from a language gets a
// count of one there (see add_floor_counts).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detector_trainer/trainer.hpp"
#include "voxguess/json.hpp"
#include "voxguess/text.hpp"

namespace fs = std::filesystem;
using detector_trainer::Split;
using voxguess::Language;

namespace {

// Holds one LANGUAGE=CORPUS argument. counts is filled from the training lines, and dev and eval
// keep the held-out lines whole. dev_register stays empty unless read_dev ran, and tune only
// produces register figures when it is filled.
struct Corpus {
  Language language = Language::English;
  fs::path path;
  detector_trainer::Counts counts;
  std::vector<std::string> dev, eval;
  std::vector<std::string> dev_register;  // beside dev when read from a .tsv
  std::size_t train_lines = 0;
};

void print_usage(std::ostream& to) {
  to << "usage: detector_trainer [--min-counts a,b,c,d,e] [--quality q] [--models-out DIR]\n"
     << "                        [--eval-out DIR] [--eval-lines N] [--train-only] [--dev DIR]\n"
     << "                        [--tune] [--grid RULES] [--per-language] [--floor ORDERS,MIN]\n"
     << "                        LANGUAGE=CORPUS... | -h | --help\n"
     << "Trains the language detector's model files from one plain-text corpus per language (one line\n"
     << "of running text per line; about 1% of the lines are held out for evaluation, 1% for development).\n"
     << "  --min-counts a,b,c,d,e  the pruning rule: least count kept per order 1 to 5\n"
     << "  --quality q             brotli quality of the model files, 0 to 11 (default 11)\n"
     << "  --models-out DIR        write DIR/<language>/<order>s.json.br\n"
     << "  --eval-out DIR          write up to --eval-lines (default 300) evaluation lines to DIR/<language>.txt\n"
     << "  --train-only            the corpora hold training lines only: every line is counted\n"
     << "  --dev DIR               development lines from DIR/<language>.tsv (register TAB text)\n"
     << "  --tune                  print size and accuracy on the development lines for each rule of --grid\n"
     << "  --grid \"RULE RULE...\"   the pruning rules --tune tries; --per-language: each language's too\n"
     << "  --floor ORDERS,MIN      orders 1..ORDERS: an n-gram seen MIN times in another language of the same\n"
     << "                          script and missing from a language gets a count of one there\n";
}

// Prints the reason and the usage on standard error and exits with status 2. Because it never
// returns, callers such as the catch in parse_rule do not go on with a bad value.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "detector_trainer: " << why << "\n";
  print_usage(std::cerr);
  std::exit(2);
}

// Reads five comma-separated fields in turn into min_count[0..4]. A missing field, a field stoull
// rejects, or a zero each end the program through usage.
detector_trainer::PruneRule parse_rule(const std::string& text) {
  detector_trainer::PruneRule rule;
  std::stringstream in(text);
  std::string part;
  for (std::size_t i = 0; i < 5; ++i) {
    if (!std::getline(in, part, ',')) usage("--min-counts needs five numbers");
    try {
      rule.min_count[i] = std::stoull(part);
    } catch (...) {
      usage("--min-counts: not a number: " + part);
    }
    if (rule.min_count[i] == 0) usage("--min-counts: 0 is not a count");
  }
  return rule;
}

// Accepts text only if stoull consumes all of it and the value lies in [min, max]. For example,
// "12a" stops after two characters and fails. "-1" wraps to a huge value and fails the max check.
std::size_t parse_count(const std::string& option, const std::string& text, std::size_t min, std::size_t max) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != text.size() || v < min || v > max)
    usage(option + " needs a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return static_cast<std::size_t>(v);
}

// Streams the file once. The trailing '\r' is stripped first so that CRLF files hash and count
// like LF files, and blank lines are skipped. With train_only every line is counted. Otherwise
// split_of sends each line to training, dev or eval.
void read_corpus(Corpus& c, bool train_only) {
  std::ifstream in(c.path);
  if (!in) throw std::runtime_error("cannot read " + c.path.string());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (train_only) {
      detector_trainer::count_line(c.language, line, c.counts);
      ++c.train_lines;
      continue;
    }
    switch (detector_trainer::split_of(line)) {
      case Split::Train:
        detector_trainer::count_line(c.language, line, c.counts);
        ++c.train_lines;
        break;
      case Split::Dev: c.dev.push_back(line); break;
      case Split::Eval: c.eval.push_back(line); break;
    }
  }
}

// Replaces any dev lines taken from the split. The register is the text before the first tab.
// Lines with no tab, or nothing after it, are dropped, so dev and dev_register always stay the
// same length.
void read_dev(Corpus& c, const fs::path& dir) {
  const fs::path path = dir / (c.language.directory_name() + ".tsv");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  c.dev.clear();
  c.dev_register.clear();
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && tab + 1 < line.size()) {
      c.dev.push_back(line.substr(tab + 1));
      c.dev_register.push_back(line.substr(0, tab));
    }
  }
}

// Maps word counts to the four report buckets: 0 or 1 gives 0, 2–3 gives 1, 4–9 gives 2, and 10 or
// more gives 3. For example, 5 words gives bucket 2.
std::size_t bucket_of(std::size_t words) { return words <= 1 ? 0 : words <= 3 ? 1 : words <= 9 ? 2 : 3; }

// Evaluation lines: running text of three or more words, not overlong, chosen
// by hash so the choice does not depend on the corpus's line order.
std::vector<std::string> pick_eval_lines(const std::vector<std::string>& pool, std::size_t n) {
  // Each line is paired with a hash of "eval:" plus the line, so this ordering is independent of
  // the plain line hash. Sorting by hash, and by text on ties, then taking the first n gives a
  // fixed choice. n = 0 yields nothing.
  std::vector<std::pair<std::uint64_t, std::string>> keyed;
  for (const auto& l : pool) {
    if (l.size() > 400 || voxguess::split_text_into_words(l).size() < 3) continue;
    keyed.emplace_back(detector_trainer::line_hash("eval:" + l), l);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < keyed.size() && i < n; ++i) out.push_back(keyed[i].second);
  return out;
}

// Each worker takes the next unclaimed index under the mutex, so every corpus is handled by
// exactly one thread. f is shared by reference across threads. After an exception, workers stop
// claiming new corpora, and the last exception recorded is rethrown once all threads have joined.
template <class F>
void parallel_each(std::vector<Corpus>& corpora, unsigned threads, F f) {
  std::size_t next = 0;
  std::mutex m;
  std::vector<std::thread> pool;
  std::exception_ptr failure;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(m);
          if (next >= corpora.size() || failure) return;
          i = next++;
        }
        try {
          f(corpora[i]);
        } catch (...) {
          std::lock_guard lock(m);
          failure = std::current_exception();
        }
      }
    });
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

void tune(std::vector<Corpus>& corpora, unsigned threads, std::vector<std::array<std::uint64_t, 5>> grid,
          bool per_language) {
  // With no --grid, nine rules are tried, from keeping everything up to least counts of
  // 4,8,16,32,64.
  if (grid.empty())
    grid = {{1, 1, 1, 1, 1}, {1, 1, 2, 2, 2}, {1, 1, 2, 3, 5}, {1, 2, 3, 5, 8},   {1, 2, 4, 8, 16},
            {2, 3, 5, 10, 20}, {2, 4, 8, 16, 32}, {3, 6, 12, 24, 48}, {4, 8, 16, 32, 64}};
  std::printf("%-16s %10s %10s %7s %7s %7s %7s   (by register: 1, 2-3, 4-9, 10+)\n", "min counts", "ngrams",
              "bytes(q9)", "1", "2-3", "4-9", "10+");
  for (const auto& mc : grid) {
    detector_trainer::PruneRule rule{mc};
    // Indexed by language. Languages with no corpus keep empty models.
    std::array<detector_trainer::LoadedModels, Language::kCount> maps;
    std::vector<std::size_t> ngrams(corpora.size()), bytes(corpora.size());
    parallel_each(corpora, threads, [&](Corpus& c) {
      auto models = detector_trainer::build_models(c.counts, rule);
      // The index is recovered from the element's address so each thread writes only its own slots
      // in ngrams and bytes.
      std::size_t i = static_cast<std::size_t>(&c - corpora.data());
      for (const auto& m : models) {
        for (const auto& [f, g] : m) ngrams[i] += g.size();
        // Sizes are measured at quality 9, as the bytes(q9) column says, whatever --quality is.
        bytes[i] += detector_trainer::brotli_compress(detector_trainer::to_json(c.language, m), 9).size();
      }
      maps[c.language.index()] = detector_trainer::to_probability_maps(models);
    });
    std::array<std::size_t, 4> right{}, total{};
    std::vector<std::array<std::size_t, 4>> lang_right(corpora.size()), lang_total(corpora.size());
    // Per language and register: the evaluation selection takes its lines in
    // turn from each register, so its figures are close to the mean over them.
    std::map<std::pair<std::size_t, std::string>, std::array<std::size_t, 8>> by_register;
    for (std::size_t i = 0; i < corpora.size(); ++i) {
      const Corpus& c = corpora[i];
      for (std::size_t j = 0; j < c.dev.size(); ++j) {
        const std::string& line = c.dev[j];
        const std::size_t words = voxguess::split_text_into_words(line).size();
        if (words == 0) continue;
        const std::size_t k = bucket_of(words);
        // The text is classified against every language. A nullopt result counts as wrong.
        const bool ok = detector_trainer::classify(maps, Language::all(), line) == c.language;
        ++total[k];
        right[k] += ok;
        ++lang_total[i][k];
        lang_right[i][k] += ok;
        // Register statistics exist only for lines read by read_dev.
        if (j < c.dev_register.size()) {
          auto& r = by_register[{i, c.dev_register[j]}];
          ++r[4 + k];
          r[k] += ok;
        }
      }
    }
    // Register-balanced share: per language and bucket the mean over its
    // registers, then the mean over languages.
    std::array<double, 4> balanced{};
    std::array<std::size_t, 4> balanced_n{};
    // Suppose one language has registers scoring 9/10 and 1/2 in a bucket. Its share is (0.9 +
    // 0.5) / 2 = 0.7, and languages with no lines in that bucket are left out of the mean.
    for (std::size_t i = 0; i < corpora.size(); ++i)
      for (std::size_t k = 0; k < 4; ++k) {
        double sum = 0;
        std::size_t regs = 0;
        for (const auto& [key, r] : by_register)
          if (key.first == i && r[4 + k] > 0) sum += static_cast<double>(r[k]) / static_cast<double>(r[4 + k]), ++regs;
        if (regs) balanced[k] += sum / static_cast<double>(regs), ++balanced_n[k];
      }
    std::size_t all_ngrams = 0, all_bytes = 0;
    for (std::size_t i = 0; i < corpora.size(); ++i) all_ngrams += ngrams[i], all_bytes += bytes[i];
    char name[64];
    std::snprintf(name, sizeof name, "%llu,%llu,%llu,%llu,%llu", (unsigned long long)mc[0], (unsigned long long)mc[1],
                  (unsigned long long)mc[2], (unsigned long long)mc[3], (unsigned long long)mc[4]);
    std::printf("%-16s %10zu %10zu", name, all_ngrams, all_bytes);
    // A bucket with no lines prints 0.00%.
    for (std::size_t k = 0; k < 4; ++k) std::printf(" %6.2f%%", total[k] ? 100.0 * right[k] / total[k] : 0.0);
    // The balanced columns appear only when some dev lines came from a .tsv file.
    if (!by_register.empty())
      for (std::size_t k = 0; k < 4; ++k)
        std::printf(" %6.2f%%", balanced_n[k] ? 100.0 * balanced[k] / static_cast<double>(balanced_n[k]) : 0.0);
    std::printf("\n");
    if (per_language)
      for (std::size_t i = 0; i < corpora.size(); ++i) {
        std::printf("  %-37s", corpora[i].language.directory_name().c_str());
        for (std::size_t k = 0; k < 4; ++k)
          std::printf(" %6.2f%%", lang_total[i][k] ? 100.0 * lang_right[i][k] / lang_total[i][k] : 0.0);
        std::printf("\n");
      }
    // Flushed per rule so that each row appears as soon as its rule is done.
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  detector_trainer::PruneRule rule;
  int quality = 11;
  std::optional<fs::path> models_out, eval_out, dev_dir;
  std::size_t eval_lines = 300;
  bool do_tune = false, train_only = false, per_language = false;
  detector_trainer::FloorRule floor;
  std::vector<std::array<std::uint64_t, 5>> grid;
  std::vector<Corpus> corpora;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i. When none is left, the program ends through
    // usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      print_usage(std::cout);
      return 0;
    }
    if (a == "--min-counts") rule = parse_rule(value());
    else if (a == "--quality") quality = static_cast<int>(parse_count(a, value(), 0, 11));
    else if (a == "--models-out") models_out = value();
    else if (a == "--eval-out") eval_out = value();
    else if (a == "--eval-lines") eval_lines = parse_count(a, value(), 0, 1000000);
    else if (a == "--tune") do_tune = true;
    else if (a == "--train-only") train_only = true;
    else if (a == "--grid") {
      // Splits on whitespace. Each rule must be five comma-separated numbers and is checked like
      // --min-counts.
      std::stringstream rules(value());
      std::string r;
      while (rules >> r) grid.push_back(parse_rule(r).min_count);
    }
    else if (a == "--dev") dev_dir = value();
    else if (a == "--per-language") per_language = true;
    else if (a == "--floor") {
      const std::string v = value();
      const auto comma = v.find(',');
      if (comma == std::string::npos) usage("--floor needs ORDERS,MIN");
      floor.max_order = parse_count(a, v.substr(0, comma), 0, 5);
      floor.min_other = parse_count(a, v.substr(comma + 1), 1, 1000000000);
    }
    else if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) != 0) {
      auto language = Language::from_str(a.substr(0, eq));
      if (!language) usage(language.error().message);
      Corpus c;
      c.language = *language;
      c.path = a.substr(eq + 1);
      corpora.push_back(std::move(c));
    } else {
      usage("unknown argument " + a);
    }
  }
  if (corpora.empty()) usage("no corpus given");
  // With --train-only every line is trained on and no dev lines come from the split, so tuning
  // would have nothing to score.
  if (train_only && do_tune && !dev_dir) usage("--tune with --train-only needs --dev");
  // Uses one to four threads. A hardware_concurrency of 0 still gives one.
  const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  try {
    parallel_each(corpora, threads, [&](Corpus& c) { read_corpus(c, train_only); });
    // Read after the corpora, and this replaces their split dev lines.
    if (dev_dir)
      for (Corpus& c : corpora) read_dev(c, *dev_dir);
    for (const Corpus& c : corpora)
      std::fprintf(stderr, "%s: %zu training lines, %zu development, %zu evaluation\n",
                   std::string(c.language.to_string()).c_str(), c.train_lines, c.dev.size(), c.eval.size());
    // Floors need every language's counts, so they are added only after all corpora are read. Both
    // tuning and the written models then see them. Languages without a corpus stay null in `all`.
    if (floor.max_order > 0) {
      std::array<detector_trainer::Counts*, Language::kCount> all{};
      for (Corpus& c : corpora) all[c.language.index()] = &c.counts;
      detector_trainer::add_floor_counts(all, floor);
    }
    if (do_tune) tune(corpora, threads, grid, per_language);
    if (eval_out) {
      fs::create_directories(*eval_out);
      for (const Corpus& c : corpora) {
        // Binary mode writes each '\n' unchanged.
        std::ofstream out(*eval_out / (c.language.directory_name() + ".txt"), std::ios::binary);
        for (const auto& l : pick_eval_lines(c.eval, eval_lines)) out << l << '\n';
        // A failed write on any of the lines leaves the stream in a failed state, and this check
        // catches it after all lines are written.
        if (!out) throw std::runtime_error("cannot write the evaluation set");
      }
    }
    if (models_out) {
      // Models are built and written outside the lock, while the lock keeps each language's five
      // report lines together.
      std::mutex print;
      parallel_each(corpora, threads, [&](Corpus& c) {
        auto models = detector_trainer::build_models(c.counts, rule);
        auto written = detector_trainer::write_model_files(models_out->string(), c.language, models, quality);
        std::lock_guard lock(print);
        for (std::size_t n = 1; n <= 5; ++n)
          std::printf("%s %s: %zu n-grams, %zu bytes of JSON, %zu compressed\n", c.language.directory_name().c_str(),
                      voxguess::model_file_name(n).c_str(), written[n - 1].ngrams, written[n - 1].json_bytes,
                      written[n - 1].compressed_bytes);
      });
    }
  } catch (const std::exception& e) {
    std::cerr << "detector_trainer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
