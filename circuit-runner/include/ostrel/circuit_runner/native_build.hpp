#pragma once
// Building the circuit's native witness generator: circom's C++ output
// (`circom --c`) compiled with g++ and nasm into one program that computes
// the same witness as the WebAssembly generator, in milliseconds instead of
// the best part of a second.
//
// The build is slow (the circuit's C++ is one file of tens of megabytes,
// minutes of compiler time) and is therefore done once per circuit: its
// result carries a key made of everything it depends on, and a build whose
// key matches the installed program does nothing.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel::runner {

// The optimisation level the generated C++ is compiled at by default. The
// arithmetic that dominates a witness is fr.asm, which is assembled, not
// compiled; measured on the example circuit (docs/operations.md), a higher
// level than this buys a few milliseconds per witness for minutes of build.
inline constexpr std::string_view kDefaultOptimization = "1";

// The levels accepted for BuildOptions::optimization (g++'s -O levels).
[[nodiscard]] bool valid_optimization(std::string_view level) noexcept;

struct BuildOptions {
  // Directory holding main.circom; circom runs in its parent, as for compile.
  std::filesystem::path templates;
  // The compiled circuit (main.r1cs, main_js/). The program is installed in
  // main_cpp/ below it: main_cpp/main, its constants main_cpp/main.dat and
  // the build's key main_cpp/build-key.
  std::filesystem::path circuit_dir;
  // g++ optimisation level without the "-O".
  std::string optimization = std::string(kDefaultOptimization);
  // Build even when the installed program's key matches.
  bool force = false;
  // Receives one line of text per long step (what starts, how long it took).
  // May be empty.
  std::function<void(std::string_view)> progress;
};

struct BuildOutcome {
  std::filesystem::path program;  // circuit_dir/main_cpp/main
  std::string key;                // hexadecimal SHA-256 of the build's inputs
  bool built = false;             // false when the installed program was up to date
  std::chrono::milliseconds elapsed{0};
};

// Builds and installs the native witness generator for the circuit compiled
// in `options.circuit_dir` from `options.templates`/main.circom.
//
// The key covers main.r1cs, main.circom and every file it includes
// (recursively), the versions of circom, g++ and nasm, and the flags. When
// main_cpp/ holds a program and main.dat whose build-key matches, nothing is
// built; if the circuit was compiled again since (main.r1cs newer than the
// program) with the same result, the program's time is refreshed so that the
// witness step accepts it.
//
// Otherwise, in a temporary directory: `circom main.circom --c --r1cs -o
// {tmp}` (in the parent of the templates directory); the r1cs written there
// must equal circuit_dir/main.r1cs ("the circuit source ... does not match the
// compiled circuit ..." otherwise: the program would compute witnesses for a
// different circuit); the circuit's C++ and the runtime are compiled (two
// compilers at a time), fr.asm is assembled with nasm, and everything is
// linked with -lgmp and a non-executable stack; the program must answer its
// usage line. The result is moved into place as a whole directory by one
// rename, so a reader sees either the old program or the new one. Concurrent
// builds of one circuit directory wait for each other (a lock on the
// directory), and the second finds the first one's result up to date.
//
// Requires `circom`, `g++` (or the compiler named by the CXX environment
// variable), `nasm` and the gmp and nlohmann-json headers. A failing command
// fails the build with its "command failed: " error (the program's output
// included); file operations fail naming the file. Cancelling the awaiting coroutine
// kills the running program; the temporary directory is removed in every case.
[[nodiscard]] boost::asio::awaitable<ostrel::Result<BuildOutcome>> build_witness_generator(
    BuildOptions options);

}  // namespace ostrel::runner
