// Accuracy of the detector on the held-out evaluation lines.
//
//   ngram_detector_accuracy [EVAL_DIR]     (default: the eval folder of the source tree)
//
// For every language and every line, it detects the first word, the first two
// words, the first three words and the whole line, and prints the share of
// right answers per language and length, then a confusion table per length
// (rows: true language, columns: answer, "none" when undetermined).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

using voxguess::Language;

namespace {

std::string first_words(const std::string& line, std::size_t n) {
  std::istringstream in(line);
  std::string w, out;
  for (std::size_t i = 0; i < n && in >> w; ++i) out += (i ? " " : "") + w;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : LH_EVAL_DIR;
  const auto detector = voxguess::LanguageDetectorBuilder::from_all_languages().build();
  const char* lengths[] = {"1 word", "2 words", "3 words", "line"};
  constexpr std::size_t kLengths = 4, kN = Language::kCount;
  // confusion[length][truth][answer], answer kN = none
  std::vector<std::array<std::array<std::size_t, kN + 1>, kN>> confusion(kLengths);
  for (Language language : Language::all()) {
    std::ifstream in(dir + "/" + language.directory_name() + ".txt");
    if (!in) {
      std::fprintf(stderr, "cannot read %s/%s.txt\n", dir.c_str(), language.directory_name().c_str());
      return 1;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      const std::string texts[kLengths] = {first_words(line, 1), first_words(line, 2), first_words(line, 3), line};
      for (std::size_t k = 0; k < kLengths; ++k) {
        if (voxguess::split_text_into_words(texts[k]).empty()) continue;
        auto found = detector.detect_language_from_languages(texts[k], Language::all());
        ++confusion[k][language.index()][found ? found->index() : kN];
      }
    }
  }
  std::printf("%-10s", "language");
  for (const char* l : lengths) std::printf(" %9s", l);
  std::printf("\n");
  std::array<std::size_t, kLengths> right_all{}, total_all{};
  for (Language language : Language::all()) {
    std::printf("%-10s", std::string(language.to_string()).c_str());
    for (std::size_t k = 0; k < kLengths; ++k) {
      std::size_t total = 0;
      for (std::size_t a = 0; a <= kN; ++a) total += confusion[k][language.index()][a];
      std::size_t right = confusion[k][language.index()][language.index()];
      right_all[k] += right, total_all[k] += total;
      std::printf(" %8.2f%%", total ? 100.0 * static_cast<double>(right) / static_cast<double>(total) : 0.0);
    }
    std::printf("\n");
  }
  std::printf("%-10s", "all");
  for (std::size_t k = 0; k < kLengths; ++k)
    std::printf(" %8.2f%%", total_all[k] ? 100.0 * static_cast<double>(right_all[k]) / static_cast<double>(total_all[k]) : 0.0);
  std::printf("\n");
  for (std::size_t k = 0; k < kLengths; ++k) {
    std::printf("\n%s: rows true language, columns answer\n%-10s", lengths[k], "");
    for (Language l : Language::all()) std::printf(" %4.4s", std::string(l.to_string()).c_str());
    std::printf(" none\n");
    for (Language t : Language::all()) {
      std::printf("%-10s", std::string(t.to_string()).c_str());
      for (std::size_t a = 0; a <= kN; ++a) std::printf(" %4zu", confusion[k][t.index()][a]);
      std::printf("\n");
    }
  }
  return 0;
}
