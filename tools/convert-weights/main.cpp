// convert-weights: writes a repository's pytorch_model.bin as model.safetensors.
//   convert-weights <pytorch_model.bin> [<model.safetensors>]
// The output defaults to model.safetensors beside the input.
#include <cstdio>
#include <filesystem>
#include <string>

#include "transformers/convert.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: %s <pytorch_model.bin> [<model.safetensors>]\n", argv[0]);
    return 2;
  }
  const std::string in = argv[1];
  const std::string out =
      argc == 3 ? argv[2] : (std::filesystem::path(in).parent_path() / "model.safetensors").string();
  auto r = transformers::convert_pytorch_to_safetensors(in, out);
  if (!r) {
    std::fprintf(stderr, "convert-weights: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("wrote %s: %zu tensors", out.c_str(), r->tensors);
  if (!r->dropped.empty()) {
    std::printf(", tied aliases left out:");
    for (const auto& n : r->dropped) std::printf(" %s", n.c_str());
  }
  std::printf("\n");
  return 0;
}
