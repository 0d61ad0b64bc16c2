// ostrel-prove [options] <circuit.zkey> <witness.wtns> <proof.json> <public.json>
//
// Makes a Groth16 proof with the command line of the toolchain's external
// prover: reads the proving key and the witness, writes the proof and the
// public signals in snarkjs's JSON shapes. Exit status: 0 on success (nothing
// on standard output), 1 when a file cannot be read, is malformed, or the key
// and witness do not belong together, or an output cannot be written (the
// reason on standard error; no partial proof.json is left behind), 2 for a
// usage error.
//
// Options: --threads N (or -t N; also the environment variable
// OSTREL_PROVER_THREADS; default: every processor the process may use) and
// --timings (phase durations on standard error, wall clock and processor time). The environment
// variable OSTREL_PROVER_KERNEL=portable keeps to the portable arithmetic on processors with
// AVX-512 IFMA (default: auto).
//
// The witness is secret and the arithmetic is variable-time: this is a
// development-grade prover as far as side channels are concerned.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"
#include "ostrel/prover/prover.hpp"

namespace {

constexpr const char* kUsage =
    "usage: ostrel-prove [--threads N] [--timings] <circuit.zkey> <witness.wtns> <proof.json> "
    "<public.json>\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "ostrel-prove: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int report(const ostrel::Error& error) {
  std::fputs(ostrel::fatal_report(error).c_str(), stderr);
  return 1;
}

std::optional<unsigned> parse_threads(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 4096) {
    return std::nullopt;
  }
  return value;
}

int run(int argc, char** argv) {
  unsigned threads = 0;
  bool timings = false;
  if (const char* env = std::getenv("OSTREL_PROVER_THREADS"); env != nullptr && *env != '\0') {
    const auto t = parse_threads(env);
    if (!t) return usage_error(std::string("invalid OSTREL_PROVER_THREADS: ") + env);
    threads = *t;
  }
  bool portable = false;
  if (const char* env = std::getenv("OSTREL_PROVER_KERNEL"); env != nullptr && *env != '\0') {
    const std::string_view kernel = env;
    if (kernel != "auto" && kernel != "portable") {
      return usage_error(std::string("invalid OSTREL_PROVER_KERNEL: ") + env +
                         " (expected auto or portable)");
    }
    portable = kernel == "portable";
  }
  std::vector<std::string> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      files.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--timings") {
      timings = true;
    } else if (arg == "--threads" || arg == "-t" || arg.starts_with("--threads=")) {
      std::string_view value;
      if (arg.starts_with("--threads=")) {
        value = arg.substr(10);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return usage_error("missing value for " + std::string(arg));
      }
      const auto t = parse_threads(value);
      if (!t) return usage_error("invalid thread count: " + std::string(value));
      threads = *t;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (files.size() != 4) return usage_error("expected 4 file arguments");

  using namespace ostrel::prover;
  auto key = ostrel::formats::ZkeyFile::open(files[0]);
  if (!key) return report(key.error());
  auto witness = ostrel::formats::WtnsFile::open(files[1]);
  if (!witness) return report(witness.error());
  std::vector<PhaseTiming> phases;
  ProveOptions options;
  options.threads = threads;
  options.portable_kernels = portable;
  if (timings) options.timings = &phases;
  auto output = prove(*key, *witness, options);
  if (!output) return report(output.error().context("failed to prove with " + files[0]));
  if (auto ok = write_outputs(*output, files[2], files[3]); !ok) return report(ok.error());
  for (const auto& p : phases) {
    std::fprintf(stderr, "%-8s %9.1f ms  cpu %9.1f ms\n", p.name.c_str(), p.wall_ms, p.cpu_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}
