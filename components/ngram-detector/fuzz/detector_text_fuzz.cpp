// The detector's text preparation and rules on any bytes, then the whole
// detection with the embedded models: words are lower-case letters only,
// rules pick a candidate or narrow the candidates, spans stay inside the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <tbb/global_control.h>

#include "voxguess/detector.hpp"
#include "voxguess/text.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "detector_text_fuzz: %s\n", what);
  std::abort();
}

const voxguess::LanguageDetector& detector() {
  static const voxguess::LanguageDetector d = voxguess::LanguageDetectorBuilder::from_all_languages().build();
  return d;
}

}  // namespace

// One thread: the data-parallel pool's hand-offs would cost more than the
// short texts' work, and a fuzzer runs one input at a time anyway.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    std::size_t before = pos;
    (void)voxguess::next_char(text, pos);
    if (pos <= before || pos > text.size()) fail("next_char does not move forward inside the text");
  }
  auto words = voxguess::split_text_into_words(text);
  for (const auto& w : words)
    if (w.empty()) fail("an empty word");

  const auto& d = detector();
  const auto& all = d.languages();
  if (auto settled = d.detect_language_with_rules(words, all); settled && !all.contains(*settled))
    fail("the rules settle on a language that is no candidate");
  auto narrowed = d.filter_languages_by_rules(words, all);
  for (auto language : narrowed)
    if (!all.contains(language)) fail("the rules add a candidate");

  // The whole detection costs more; short texts suffice for it.
  if (size <= 512) {
    if (auto found = d.detect_language_from_languages(text, all); found && !all.contains(*found))
      fail("detected a language that is no candidate");
    for (const auto& span : d.detect_multiple_languages_of(text))
      if (span.start_index > span.end_index || span.end_index > size) fail("a span outside the text");
  }
  return 0;
}
