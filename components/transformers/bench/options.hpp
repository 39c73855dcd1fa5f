#pragma once
// The benchmarks' command lines: "--name value" options, --help and -h for
// the usage, and a comma-separated list of numbers.
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// Hands each option and its value to `take`, which says whether it knows
// the option. Returns -1 to go on, or the exit code: 0 after --help or -h
// (the usage on standard output), 2 for an unknown option or one without its
// value (the usage on standard error).
inline int parse_options(int argc, char** argv, void (*usage)(std::FILE*),
                         const std::function<bool(const std::string&, const std::string&)>& take) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc || !take(name, argv[i + 1])) {
      usage(stderr);
      return 2;
    }
    ++i;
  }
  return -1;
}

// "1,8" → {1, 8}.
template <typename T>
std::vector<T> numbers(const std::string& list) {
  std::vector<T> out;
  std::stringstream ss(list);
  for (std::string part; std::getline(ss, part, ',');) out.push_back(static_cast<T>(std::stoll(part)));
  return out;
}

}  // namespace bench
