// convert-weights: writes a repository's pytorch_model.bin as model.safetensors.
//   convert-weights <pytorch_model.bin> [<model.safetensors>]   (-h, --help: the usage)
// The output defaults to model.safetensors beside the input.
#include <cstdio>
#include <filesystem>
#include <string>

#include "transformers/convert.hpp"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: convert-weights <pytorch_model.bin> [<model.safetensors>] | -h | --help\n"
               "Writes a repository's pytorch_model.bin as safetensors, to model.safetensors beside the\n"
               "input unless an output is given; tied aliases are left out.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    }
    // No options: a path that starts with '-' is written ./-name.
    if (a.starts_with('-')) {
      usage(stderr);
      return 2;
    }
  }
  if (argc < 2 || argc > 3) {
    usage(stderr);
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
