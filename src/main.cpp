/*
 * Forwards the arguments to the command-line entry point and returns its exit status.
 */
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  return tovo::cli::main(argc, argv);
}
