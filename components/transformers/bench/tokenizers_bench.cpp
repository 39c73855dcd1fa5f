// Tokens per second of each tokenizer on 1 MiB of text, next to spm_encode
// on the same input.
// usage: tokenizers_bench <work dir> [<the reference-model fixtures folder>]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "transformers/byte_bpe.hpp"
#include "transformers/sentencepiece.hpp"
#include "transformers/wordpiece.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads the whole file in binary mode, so the bytes come back exactly as stored, line endings
// included.
static std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the benchmark text from the two license files by cycling over their non-empty lines. Each
// kept line counts its length plus one byte for the newline it gets when written out, and
// collection stops once that count reaches 1 MiB (1u << 20 = 1048576).
static std::vector<std::string> one_mib_of_lines() {
  std::string base;
  for (const char* f : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0"}) base += slurp(f);
  std::vector<std::string> lines;
  std::size_t total = 0;
  // When the license lines run out before 1 MiB, the text is read again from its start, so lines
  // repeat.
  while (total < (1u << 20)) {
    std::istringstream in(base);
    std::string line;
    while (std::getline(in, line) && total < (1u << 20)) {
      // Empty lines are skipped, so no line handed to a tokenizer is empty.
      if (line.empty()) continue;
      total += line.size() + 1;
      lines.push_back(line);
    }
  }
  return lines;
}

static void report(const char* name, std::size_t tokens, double seconds) {
  // The rate is tokens divided by seconds; for example, 2,000,000 tokens in 0.5 s prints 4000000
  // tokens/s.
  std::printf("%-28s %10zu tokens  %8.3f s  %12.0f tokens/s\n", name, tokens, seconds, tokens / seconds);
}

// Only the encoding calls fall inside the timed span, and the token count is the sum of what f
// returns for each line.
static void time_it(const char* name, const std::vector<std::string>& lines, const std::function<std::size_t(const std::string&)>& f) {
  auto t0 = Clock::now();
  std::size_t tokens = 0;
  for (auto& l : lines) tokens += f(l);
  report(name, tokens, std::chrono::duration<double>(Clock::now() - t0).count());
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: tokenizers_bench <work dir> [<the reference-model fixtures folder>]\n"
               "Tokens per second of each tokenizer on 1 MiB of text, next to spm_encode on the same input;\n"
               "with the fixtures folder, also BPE and WordPiece on the fixtures' vocabularies.\n");
}

int main(int argc, char** argv) {
  // Every argument is checked before the count, so a dash-led one other than the help flags ends
  // the run with status 2 even when a work directory is given.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (!a.empty() && a[0] == '-') {
      usage(stderr);
      return 2;
    }
  }
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  fs::path dir = argv[1];
  fs::create_directories(dir);
  auto lines = one_mib_of_lines();
  // The tool is given the same lines, one per line, so both tokenizers see identical input.
  fs::path input = dir / "input.txt";
  {
    std::ofstream out(input);
    for (auto& l : lines) out << l << "\n";
  }
  for (const char* type : {"unigram", "bpe"}) {
    fs::path prefix = dir / (std::string("bench-") + type);
    // hard_vocab_limit=false lets spm_train finish with fewer than 1500 pieces if the text cannot
    // fill them.
    std::string train = std::string("spm_train --input=") + input.string() + " --model_prefix=" + prefix.string() +
                        " --model_type=" + type + " --vocab_size=1500 --hard_vocab_limit=false > /dev/null 2>&1";
    if (std::system(train.c_str()) != 0) {
      std::fprintf(stderr, "spm_train failed\n");
      return 1;
    }
    auto sp = transformers::SentencePiece::load(prefix.string() + ".model");
    if (!sp) return 1;
    time_it((std::string("ours sentencepiece ") + type).c_str(), lines,
            [&](const std::string& l) { return sp->encode(l).size(); });
    // This time covers the whole pipeline: process start, model load, reading the input and the
    // count by wc.
    auto t0 = Clock::now();
    // With output_format=id the tool writes ids separated by spaces, so wc -w counts its tokens.
    std::string cmd = "spm_encode --model=" + prefix.string() + ".model --output_format=id < " + input.string() +
                      " | wc -w > " + (dir / "count.txt").string();
    if (std::system(cmd.c_str()) != 0) return 1;
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    report((std::string("spm_encode ") + type).c_str(), std::stoull(slurp(dir / "count.txt")), s);
  }
  if (argc >= 3) {
    // The fixtures' vocabularies are small, so these figures show the tokenizers' own cost more
    // than a real vocabulary's look-ups would.
    fs::path fixtures = argv[2];
    auto bpe = transformers::ByteBpe::load((fixtures / "bart-large-cnn-tiny/vocab.json").string(),
                                           (fixtures / "bart-large-cnn-tiny/merges.txt").string(), false);
    // A fixture that fails to load is skipped without a message.
    if (bpe) time_it("ours byte-level BPE", lines, [&](const std::string& l) { return bpe->encode(l).size(); });
    transformers::WordPiece::Options options;
    auto wp = transformers::WordPiece::load(
        (fixtures / "prophetnet-large-uncased-cnndm-tiny/prophetnet.tokenizer").string(), options);
    if (wp) time_it("ours WordPiece", lines, [&](const std::string& l) { return wp->encode(l).size(); });
  }
  return 0;
}
