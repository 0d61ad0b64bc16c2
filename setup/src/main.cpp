// ostrel-setup [--threads N] <circuit.r1cs> <out.zkey> <verification_key.json>
//
// Makes a Groth16 proving key and verification key for a circom circuit in
// one step, with secrets drawn from the system's random generator. For
// development and testing only (the warning below is printed on every run).
// Exit status: 0 when both files were written, 1 on any failure (neither file
// is written), 2 for a usage error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bn254/random.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/setup/setup.hpp"

namespace {

int usage(const char* argv0) {
  std::fprintf(
      stderr, "usage: %s [--threads N] <circuit.r1cs> <out.zkey> <verification_key.json>\n", argv0);
  return 2;
}

int report(const ostrel::Error& error) {
  std::fputs(ostrel::fatal_report(error).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::setup;
  const char* argv0 = argc > 0 ? argv[0] : "ostrel-setup";
  std::fputs(std::string(kDevelopmentWarning).c_str(), stderr);

  SetupOptions options;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--threads") {
      if (i + 1 >= argc) return usage(argv0);
      const std::string value = argv[++i];
      char* end = nullptr;
      const unsigned long threads = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || threads == 0 || threads > 1024) {
        std::fprintf(stderr, "ostrel-setup: --threads needs a number from 1 to 1024\n");
        return 2;
      }
      options.threads = static_cast<unsigned>(threads);
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 3) return usage(argv0);

  const auto start = std::chrono::steady_clock::now();
  const auto r1cs = ostrel::formats::read_r1cs_file(paths[0]);
  if (!r1cs) return report(r1cs.error());
  auto drawn = draw_secrets();
  if (!drawn) return report(drawn.error().context("failed to draw the set-up secrets"));
  // Held (and wiped) until the end of main, whichever way it is left.
  const ostrel::bn254::Secret<Secrets> secrets(*drawn);
  wipe(*drawn);
  const auto summary = write_development_key(*r1cs, *secrets, paths[1], paths[2], options);
  if (!summary) return report(summary.error());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "ostrel-setup: %u constraints, %u wires, %u public signals, domain %u; wrote %s (%llu "
      "bytes) and %s in %.2f s\n",
      summary->n_constraints, summary->n_wires, summary->n_public, summary->domain_size,
      paths[1].c_str(), static_cast<unsigned long long>(summary->zkey_bytes), paths[2].c_str(),
      seconds);
  return 0;
}
