#include <cstdio>
int main() {
  std::fprintf(stderr, "Lexiconhaven: nothing to run yet\n");
  return 1;
}
