// The start of a Google Benchmark program: LH_BENCHMARK_MAIN("what it
// measures") in place of BENCHMARK_MAIN(), or bench_main::parse_flags() first
// in a main() of its own. --help and -h print the usage and the library's
// flags on standard output; an unknown argument prints the usage on standard
// error and ends the program with status 2 (the library's own main says 1).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace bench_main {

struct Program {
  const char* name = "benchmark";
  const char* about = "";
};

inline Program& program() {
  static Program p;
  return p;
}

inline void print_usage(std::FILE* to) {
  const Program& p = program();
  std::fprintf(to,
               "usage: %s [--benchmark_filter=REGEX] [--benchmark_min_time=SECONDS] [--benchmark_repetitions=N]\n"
               "       %*s [--benchmark_format=console|json|csv] [--benchmark_out=FILE] [-h|--help]\n"
               "%s\n",
               p.name, static_cast<int>(std::strlen(p.name)), "", p.about);
}

inline void print_help() {
  print_usage(stdout);
  std::printf("\nGoogle Benchmark's flags:\n");
  std::fflush(stdout);
  benchmark::PrintDefaultHelp();
}

// Returns the exit status when the program is to stop (0 after the help, 2
// after an unknown argument), or -1 when it is to run its benchmarks.
inline int parse_flags(int* argc, char** argv, const char* about) {
  Program& p = program();
  if (*argc > 0 && argv[0]) {
    const char* slash = std::strrchr(argv[0], '/');
    p.name = slash ? slash + 1 : argv[0];
  }
  p.about = about;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      print_help();
      return 0;
    }
  }
  benchmark::Initialize(argc, argv, print_help);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) {
    print_usage(stderr);
    return 2;
  }
  return -1;
}

inline int run(int argc, char** argv, const char* about) {
  if (const int status = parse_flags(&argc, argv, about); status >= 0) return status;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench_main

#define LH_BENCHMARK_MAIN(about) \
  int main(int argc, char** argv) { return ::bench_main::run(argc, argv, about); }
