// ostrel-prove [options] <circuit.zkey> <witness.wtns> <proof.json> <public.json>
// ostrel-prove [--threads N] --precompute [--if-faster] <circuit.zkey>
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
// The table file of the key (<circuit.zkey>.tables, made by --precompute for
// the arithmetic in use) is used for the H MSM when it exists; one that does
// not match the key or the arithmetic, or is damaged, is ignored with a
// warning on standard error and the proof is made without it.
// OSTREL_PROVER_TABLES=off never reads it (default: auto). With --if-faster,
// --precompute then times the H MSM with and without the new table and
// removes the table again unless it makes the MSM at least 10% faster here:
// whether it pays depends on the processor.
//
// The witness is secret and the arithmetic is variable-time: this is a
// development-grade prover as far as side channels are concerned.

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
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
    "<public.json>\n"
    "       ostrel-prove [--threads N] --precompute [--if-faster] <circuit.zkey>\n";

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

// The two-valued setting `name`: false when it is unset, empty or `usual`,
// true when it is `other`; the usage error's text for anything else.
std::expected<bool, std::string> env_choice(const char* name, std::string_view usual,
                                            std::string_view other) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0' || env == usual) return false;
  if (env == other) return true;
  return std::unexpected("invalid " + std::string(name) + ": " + env + " (expected " +
                         std::string(usual) + " or " + std::string(other) + ")");
}

int run(int argc, char** argv) {
  unsigned threads = 0;
  bool timings = false;
  if (const char* env = std::getenv("OSTREL_PROVER_THREADS"); env != nullptr && *env != '\0') {
    const auto t = parse_threads(env);
    if (!t) return usage_error(std::string("invalid OSTREL_PROVER_THREADS: ") + env);
    threads = *t;
  }
  const auto portable_setting = env_choice("OSTREL_PROVER_KERNEL", "auto", "portable");
  if (!portable_setting) return usage_error(portable_setting.error());
  const bool portable = *portable_setting;
  const auto tables_off = env_choice("OSTREL_PROVER_TABLES", "auto", "off");
  if (!tables_off) return usage_error(tables_off.error());
  const bool use_tables = !*tables_off;
  bool precompute = false;
  bool if_faster = false;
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
    } else if (arg == "--precompute") {
      precompute = true;
    } else if (arg == "--if-faster") {
      if_faster = true;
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
  using namespace ostrel::prover;
  const auto kernel =
      portable ? ostrel::bn254::MsmKernel::kPortable : ostrel::bn254::MsmKernel::kAuto;
  if (precompute) {
    if (files.size() != 1) return usage_error("--precompute takes 1 file argument");
    auto key = ostrel::formats::ZkeyFile::open(files[0]);
    if (!key) return report(key.error());
    const auto path = table_path(files[0]);
    auto size = write_table(*key, path, kernel, threads);
    if (!size) return report(size.error().context("failed to make the table of " + files[0]));
    std::fprintf(stderr, "ostrel-prove: wrote %s (%.1f MiB)\n", path.c_str(),
                 static_cast<double>(*size) / (1 << 20));
    if (!if_faster) return 0;
    const auto timing = time_table(*key, path, kernel, threads);
    if (!timing) return report(timing.error().context("failed to time the table " + path.string()));
    const bool pays = timing->with_ms <= 0.9 * timing->without_ms;
    std::fprintf(stderr, "ostrel-prove: H MSM %.0f ms with the table, %.0f ms without: %s\n",
                 timing->with_ms, timing->without_ms,
                 pays ? "kept" : "no gain on this processor, removed");
    if (!pays) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec)
        return report(
            ostrel::fail("failed to remove " + path.string(), ostrel::os_error(ec)).error());
    }
    return 0;
  }
  if (if_faster) return usage_error("--if-faster goes with --precompute");
  if (files.size() != 4) return usage_error("expected 4 file arguments");

  auto key = ostrel::formats::ZkeyFile::open(files[0]);
  if (!key) return report(key.error());
  std::optional<HTable> table;
  if (const auto path = table_path(files[0]); use_tables && std::filesystem::exists(path)) {
    auto opened = HTable::open(path, *key, kernel);
    if (opened) {
      table.emplace(std::move(*opened));
    } else {
      std::fprintf(stderr, "ostrel-prove: warning: ignoring the table file %s: %s\n", path.c_str(),
                   opened.error().message().c_str());
    }
  }
  auto witness = ostrel::formats::WtnsFile::open(files[1]);
  if (!witness) return report(witness.error());
  std::vector<PhaseTiming> phases;
  ProveOptions options;
  options.threads = threads;
  options.portable_kernels = portable;
  if (table) options.h_table = &*table;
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
