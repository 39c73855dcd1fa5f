// The readers of a model's "config.json", for every family, on any text.
#include <cstdint>
#include <string_view>

#include "transformers/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte selects the reader and the remaining bytes are the JSON text, so an empty input
  // carries no selector.
  if (size < 1) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  // The selector is taken modulo 7; for example, byte 10 gives 3 (T5), and 6, 13 or 20 fall to the
  // default (XLM-RoBERTa).
  switch (data[0] % 7) {
    case 0: (void)transformers::parse_bart_config(json); break;
    case 1: (void)transformers::parse_pegasus_config(json); break;
    case 2: (void)transformers::parse_nllb_config(json); break;
    case 3: (void)transformers::parse_t5_config(json); break;
    case 4: (void)transformers::parse_long_t5_config(json); break;
    case 5: (void)transformers::parse_prophetnet_config(json); break;
    default: (void)transformers::parse_xlm_roberta_config(json); break;
  }
  return 0;
}
