#pragma once
// A Groth16 proving key (`.zkey`, the snarkjs format) and its verification
// key (`verification_key.json`) for a circom circuit, made in one step from
// secrets drawn here.
//
// DEVELOPMENT ONLY. Whoever runs this knows (or could have kept) τ, α, β, γ
// and δ, and with them can make proofs of false statements that verify.
// Production keys come from a multi-party ceremony (powers of tau plus phase-2
// contributions), where one honest participant suffices.
//
// The key is the one snarkjs's `groth16 setup` would derive from a powers-of-
// tau file with the same τ, α, β followed by one phase-2 contribution that
// sets γ and δ (snarkjs keeps γ = 1; here γ is random too, which the
// verification equation allows). The evaluation domain, its roots of unity,
// the extra rows for the public signals, the coefficient records and the H
// points ([L₂ⱼ₊₁(τ)/δ]₁ of the domain of twice the size) follow snarkjs's
// `zkey new`, so snarkjs and rapidsnark-style provers work with the key.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/r1cs.hpp"

namespace ostrel::setup {

using ostrel::bn254::Fr;

// The name recorded in the key's contributions section (at most 64 bytes).
inline constexpr std::string_view kDevelopmentContributionName =
    "DEVELOPMENT ONLY: secrets known to whoever ran ostrel-setup";

// The warning every run of the program prints on standard error.
inline constexpr std::string_view kDevelopmentWarning =
    "WARNING: ostrel-setup makes DEVELOPMENT keys only. It draws the set-up secrets itself, so\n"
    "whoever runs it could keep them and forge proofs that verify. Never deploy these keys;\n"
    "production keys come from a trusted-setup ceremony.\n";

// The set-up secrets ("toxic waste"): every value is in [1, r).
struct Secrets {
  Fr tau;
  Fr alpha;
  Fr beta;
  Fr gamma;
  Fr delta;
};

// Fresh secrets from the operating system's random generator (getrandom),
// each uniform in [1, r). Error when the generator fails.
[[nodiscard]] ostrel::Result<Secrets> draw_secrets();

// Overwrites the secrets with zeros in a way the compiler keeps.
void wipe(Secrets& secrets) noexcept;

// The evaluation domain snarkjs uses for `r1cs`: the smallest power of two
// that holds the constraints plus one row per public signal and one for the
// constant, and at least 2. Error when it exceeds 2^27 (the H points need the
// domain of twice the size, and r − 1 has only 28 factors of two).
[[nodiscard]] ostrel::Result<std::uint32_t> domain_size_for(const ostrel::formats::R1cs& r1cs);

struct SetupOptions {
  // Worker threads; 0 means every processor the process may run on.
  unsigned threads = 0;
};

// What a successful run made.
struct SetupSummary {
  std::uint32_t n_wires = 0;
  std::uint32_t n_public = 0;
  std::uint32_t n_constraints = 0;
  std::uint32_t domain_size = 0;
  std::uint64_t coefficient_count = 0;
  std::uint64_t zkey_bytes = 0;
};

// Makes the key for `r1cs` with `secrets` and writes the `.zkey` to
// `zkey_path` and the verification key JSON (snarkjs's layout: one-space
// indentation, no final newline) to `vk_path`, replacing existing files. Each
// file is written to a temporary file beside it; both are renamed into place
// only once both are complete, and on an error before that neither path is
// touched and the temporary files are removed. (Should the second rename
// fail, the proving key just renamed into place is removed again.) `secrets`
// is only read (the caller wipes it); the arrays derived from it are wiped
// before return. Not safe to run concurrently on the same output paths.
// Errors: "failed to write file: {path}" with the system error;
// domain_size_for's error; "τ lies in the evaluation domain" (draw again);
// equal output paths; "out of memory while making the key".
[[nodiscard]] ostrel::Result<SetupSummary> write_development_key(
    const ostrel::formats::R1cs& r1cs, const Secrets& secrets,
    const std::filesystem::path& zkey_path, const std::filesystem::path& vk_path,
    const SetupOptions& options = {});

}  // namespace ostrel::setup
