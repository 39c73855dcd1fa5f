// The readers of a tokenizer's own files on any bytes, each with a text
// encoded and decoded afterwards. The first byte picks the file:
//   0: "tokenizer.json" of NLLB, beside a small SentencePiece model (the
//      SentencePiece target reads models; this one reads the JSON);
//   1: "vocab.json" and "merges.txt" of byte-level BPE, split at the first NUL;
//   2: a WordPiece vocabulary.
// Ids the tokenizer does not have are decoded too: a model's vocabulary can
// be larger than its tokenizer's.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text_samples.hpp"
#include "transformers/byte_bpe.hpp"
#include "transformers/tokenizer.hpp"
#include "transformers/wordpiece.hpp"

namespace {

// The file the loader opens, rewritten for every input: a memory file, no disk.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("tokenizer.json", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  std::string path(std::string_view contents) const {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
      std::abort();
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

std::vector<int> odd_ids(std::size_t vocab) {
  const int n = static_cast<int>(vocab);
  return {-1, 0, 1, 2, 3, n - 1, n, n + 1, n + 100000};
}

void use(const transformers::Tokenizer& t) {
  for (auto text : fuzz_samples::kTexts) {
    auto ids = t.encode(text, "eng_Latn");
    if (ids) {
      (void)t.decode(*ids, true);
      (void)t.decode(*ids, false);
    }
    (void)t.token_to_id(text);
  }
  for (std::string_view language : {"fra_Latn", "", "zzz_Zzzz"}) (void)t.encode("x", language);
  (void)t.decode(odd_ids(t.vocab_size()), true);
  (void)t.decode(odd_ids(t.vocab_size()), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      static const MemoryFile file;
      auto t = transformers::load_tokenizer(transformers::TokenizerKind::Nllb, {file.path(rest), LH_SMALL_SENTENCEPIECE});
      if (t) use(**t);
      break;
    }
    case 1: {
      auto nul = rest.find('\0');
      auto vocab = rest.substr(0, nul);
      auto merges = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      auto bpe = transformers::ByteBpe::from_strings(vocab, merges, data[0] & 0x80);
      if (!bpe) break;
      for (auto text : fuzz_samples::kTexts) {
        auto ids = bpe->encode(text);
        (void)bpe->tokenize(text);
        (void)bpe->decode(ids, true);
        (void)bpe->decode(ids, false);
      }
      (void)bpe->decode(odd_ids(bpe->size()), true);
      break;
    }
    default: {
      transformers::WordPiece::Options options;
      options.lower_case = data[0] & 0x40;
      options.strip_accents = data[0] & 0x80;
      auto wp = transformers::WordPiece::from_string(rest, options);
      if (!wp) break;
      for (auto text : fuzz_samples::kTexts) {
        auto ids = wp->encode(text);
        (void)wp->tokenize(text);
        (void)wp->decode(ids);
      }
      (void)wp->decode(odd_ids(wp->size()));
      break;
    }
  }
  return 0;
}
