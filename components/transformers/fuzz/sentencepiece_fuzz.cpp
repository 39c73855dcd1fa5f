// The SentencePiece model reader on any bytes; a model it accepts encodes,
// decodes and looks up pieces without fault, also ids it does not have.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text_samples.hpp"
#include "transformers/sentencepiece.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto model = transformers::SentencePiece::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!model) return 0;
  const auto& sp = *model;
  const int n = static_cast<int>(sp.size());
  for (auto text : fuzz_samples::kTexts) {
    (void)sp.normalize(text);
    auto ids = sp.encode(text);
    for (int id : ids)
      if (id < 0 || id >= n) __builtin_trap();  // an id the model does not have
    (void)sp.encode_pieces(text);
    (void)sp.decode(ids);
  }
  (void)sp.decode({-1, 0, n - 1, n, n + 1000, sp.unk_id(), sp.bos_id(), sp.eos_id(), sp.pad_id()});
  for (int id = 0; id < std::min(n, 2000); ++id) (void)sp.piece_to_id(sp.id_to_piece(id));
  return 0;
}
