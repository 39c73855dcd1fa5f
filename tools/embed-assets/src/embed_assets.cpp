// embed_assets --input DIR --output FILE.cpp --namespace NS --function FN
//
// Writes a C++ source that holds every regular file below DIR as a brotli
// stream, with the function `embed_assets::EmbeddedFiles NS::FN()` listing
// them sorted by path. The first lines of the output carry a fingerprint of
// the inputs (names, sizes, modification times, options); when it matches the
// existing output nothing is rewritten, so an unchanged folder costs no
// compression and no recompilation.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path input;
  fs::path output;
  std::string ns;
  std::string function;
};

struct Input {
  std::string path;  // "/" + generic relative path
  fs::path file;
  std::uintmax_t size = 0;
  std::int64_t mtime = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

void usage(std::ostream& to) {
  to << "usage: embed_assets --input DIR --output FILE.cpp --namespace NS --function FN | -h | --help\n"
        "Writes a C++ source holding every regular file below DIR brotli-compressed, with the function\n"
        "embed_assets::EmbeddedFiles NS::FN() listing them; the output is left alone when the inputs\n"
        "are unchanged (the build runs it).\n";
}

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  usage(std::cerr);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      std::exit(0);
    }
  }
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg != "--input" && arg != "--output" && arg != "--namespace" && arg != "--function")
      usage_error("unknown option " + arg);
    if (i + 1 >= argc) usage_error("missing value after " + arg);
    std::string value = argv[++i];
    if (arg == "--input") o.input = value;
    else if (arg == "--output") o.output = value;
    else if (arg == "--namespace") o.ns = value;
    else o.function = value;
  }
  if (o.input.empty() || o.output.empty() || o.ns.empty() || o.function.empty())
    usage_error("all four options are needed");
  return o;
}

std::vector<Input> list_inputs(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail("not a folder: " + dir.string());
  std::vector<Input> inputs;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Input in;
    in.file = it->path();
    in.path = "/" + fs::relative(in.file, dir).generic_string();
    in.size = it->file_size();
    in.mtime = static_cast<std::int64_t>(it->last_write_time().time_since_epoch().count());
    inputs.push_back(std::move(in));
  }
  if (ec) fail("cannot read " + dir.string() + ": " + ec.message());
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.path < b.path; });
  return inputs;
}

std::string fingerprint(const Options& o, const std::vector<Input>& inputs) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  mix(o.ns);
  mix(o.function);
  for (const auto& in : inputs) {
    mix(in.path);
    mix(std::to_string(in.size));
    mix(std::to_string(in.mtime));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string("// fingerprint ") + buf + " (" + std::to_string(inputs.size()) + " files)";
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot open " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) fail("cannot read " + file.string());
  return s.str();
}

std::vector<std::uint8_t> compress(const std::string& data, const fs::path& file) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(data.size());
  if (bound == 0) bound = data.size() + 1024;
  std::vector<std::uint8_t> out(bound);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()))
    fail("brotli failed on " + file.string());
  out.resize(size);
  return out;
}

// A path as a C++ string literal.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  auto inputs = list_inputs(o.input);
  std::string header = fingerprint(o, inputs);

  {
    std::ifstream existing(o.output);
    std::string first, second;
    if (existing && std::getline(existing, first) && std::getline(existing, second) && second == header) return 0;
  }

  std::ostringstream src;
  src << "// Generated by embed_assets from " << o.input.generic_string() << "; do not edit.\n"
      << header << "\n"
      << "#include <embed_assets/embedded_file.hpp>\n\nnamespace {\n";
  std::vector<std::size_t> original(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string data = read_file(inputs[i].file);
    original[i] = data.size();
    auto bytes = compress(data, inputs[i].file);
    src << "// " << inputs[i].path << "\nconst unsigned char file" << i << "[] = {";
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      if (j % 24 == 0) src << "\n";
      src << static_cast<unsigned>(bytes[j]) << ',';
    }
    src << "\n};\n";
  }
  src << "}  // namespace\n\nnamespace " << o.ns << " {\n\nembed_assets::EmbeddedFiles " << o.function << "() {\n";
  if (inputs.empty()) {
    src << "  return {};\n";
  } else {
    src << "  static const embed_assets::EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      src << "      {" << quoted(inputs[i].path) << ", file" << i << ", sizeof file" << i << ", " << original[i]
          << "u},\n";
    }
    src << "  };\n  return files;\n";
  }
  src << "}\n\n}  // namespace " << o.ns << "\n";

  fs::path tmp = o.output;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, o.output, ec);
  if (ec) fail("cannot write " + o.output.string() + ": " + ec.message());
  return 0;
}
