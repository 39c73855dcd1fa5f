/*
 * Forwards the process arguments to lexiconhaven::main and returns its status.
 */
#include "lexiconhaven_main.hpp"

int main(int argc, char** argv) { return lexiconhaven::main(argc, argv); }
