// ostrel-circuit-runner: runs one stage of the proving toolchain by hand.

#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ostrel::runner::run(args);
}
