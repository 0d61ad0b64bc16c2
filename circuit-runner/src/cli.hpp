#pragma once
// The `ostrel-circuit-runner` command line: one toolchain stage per
// subcommand, for operators running the stages by hand.

#include <string>
#include <vector>

namespace ostrel::runner {

// Runs the command line `args` (without the program name) and returns the
// process exit status: 0 on success, 1 when the stage fails (the error chain
// goes to standard error), 2 for a usage error, 128 + the signal number when
// SIGINT or SIGTERM interrupted it (the running program is killed first).
// Log lines and results go to standard output.
int run(const std::vector<std::string>& args);

}  // namespace ostrel::runner
