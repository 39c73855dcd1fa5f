// Accuracy of the detector on the held-out evaluation lines.
//
//   ngram_detector_accuracy [--misses N] [EVAL_DIR]   (default: the eval folder of the source tree)
//
// EVAL_DIR/<language>.tsv holds one "register<TAB>text" per line. Every text
// is detected whole (all eight candidates) and counted in its length bucket
// by words (1, 2-3, 4-9, 10+, words as the detector cuts them). Prints the
// share of right answers per language and bucket, per register and bucket, a
// confusion table per bucket (rows: true language, columns: answer, "none"
// when undetermined) and, with --misses, up to N wrong answers per language.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

using voxguess::Language;

namespace {

constexpr std::size_t kBuckets = 4, kN = Language::kCount;
const char* const kBucketNames[kBuckets] = {"1", "2-3", "4-9", "10+"};

std::size_t bucket_of(std::size_t words) { return words <= 1 ? 0 : words <= 3 ? 1 : words <= 9 ? 2 : 3; }

struct Tally {
  std::array<std::size_t, kBuckets> right{}, total{};
};

void print_row(const std::string& name, const Tally& t) {
  std::printf("%-15s", name.c_str());
  for (std::size_t b = 0; b < kBuckets; ++b) {
    if (t.total[b] == 0)
      std::printf(" %16s", "-");
    else
      std::printf(" %7.2f%% (%5zu)", 100.0 * static_cast<double>(t.right[b]) / static_cast<double>(t.total[b]),
                  t.total[b]);
  }
  std::printf("\n");
}

void print_header(const char* first) {
  std::printf("%-15s", first);
  for (const char* b : kBucketNames) std::printf(" %16s", (std::string(b) + (b[0] == '1' && !b[1] ? " word" : " words")).c_str());
  std::printf("\n");
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: ngram_detector_accuracy [--misses N] [EVAL_DIR] | -h | --help\n"
               "The detector's accuracy on the held-out lines of EVAL_DIR/<language>.tsv (register TAB text;\n"
               "default: the eval folder of the source tree), by language, register and length in words,\n"
               "with a confusion table per length.\n"
               "  --misses N  also print up to N wrong answers per language\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = LH_EVAL_DIR;
  std::size_t misses = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    if (a == "--misses" && i + 1 < argc) {
      misses = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (a.starts_with('-')) {
      // An option we do not know, or --misses without its number; a folder named so is ./-name.
      usage(stderr);
      return 2;
    } else {
      dir = a;
    }
  }
  const auto detector = voxguess::LanguageDetectorBuilder::from_all_languages().build();
  // confusion[bucket][truth][answer], answer kN = none
  std::array<std::array<std::array<std::size_t, kN + 1>, kN>, kBuckets> confusion{};
  std::array<Tally, kN> by_language{};
  std::map<std::string, Tally> by_register;
  Tally all;
  std::vector<std::string> missed;
  for (Language language : Language::all()) {
    const std::string path = dir + "/" + language.directory_name() + ".tsv";
    std::ifstream in(path);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::string line;
    std::size_t shown = 0;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string reg = line.substr(0, tab), text = line.substr(tab + 1);
      const auto words = voxguess::split_text_into_words(text).size();
      if (words == 0) continue;
      const std::size_t b = bucket_of(words);
      const auto found = detector.detect_language_from_languages(text, Language::all());
      const bool ok = found == language;
      ++confusion[b][language.index()][found ? found->index() : kN];
      for (Tally* t : {&by_language[language.index()], &by_register[reg], &all}) {
        ++t->total[b];
        t->right[b] += ok;
      }
      if (!ok && shown < misses) {
        ++shown;
        missed.push_back(std::string(language.to_string()) + " -> " +
                         (found ? std::string(found->to_string()) : std::string("none")) + " [" + reg + "] " + text);
      }
    }
  }
  print_header("language");
  for (Language language : Language::all()) print_row(std::string(language.to_string()), by_language[language.index()]);
  print_row("all", all);
  std::printf("\n");
  print_header("register");
  for (const auto& [reg, t] : by_register) print_row(reg, t);
  for (std::size_t b = 0; b < kBuckets; ++b) {
    std::printf("\n%s words: rows true language, columns answer\n%-10s", kBucketNames[b], "");
    for (Language l : Language::all()) std::printf(" %4.4s", std::string(l.to_string()).c_str());
    std::printf(" none\n");
    for (Language t : Language::all()) {
      std::printf("%-10s", std::string(t.to_string()).c_str());
      for (std::size_t a = 0; a <= kN; ++a) std::printf(" %4zu", confusion[b][t.index()][a]);
      std::printf("\n");
    }
  }
  if (!missed.empty()) {
    std::printf("\nwrong answers:\n");
    for (const auto& m : missed) std::printf("%s\n", m.c_str());
  }
  return 0;
}
