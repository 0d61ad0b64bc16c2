#pragma once
// The Groth16 prover: the same proof construction as snarkjs's
// `groth16 prove` and rapidsnark, from a `.zkey` proving key and a `.wtns`
// witness, with the output files in snarkjs's JSON shapes.
//
// Side channels: the witness and the blinding factors r and s are secret, but
// the arithmetic underneath (ostrel::bn254) is variable-time, so this prover
// leaks timing and cache information about them. It is a development and
// test-grade prover in that respect: run it only where other tenants of the
// machine cannot measure it.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/groth16.hpp"
#include "ostrel/formats/wtns.hpp"
#include "ostrel/formats/zkey.hpp"
#include "ostrel/prover/tables.hpp"

namespace ostrel::prover {

using ostrel::bn254::Fr;

// The duration of one phase of a proof: wall clock, and the processor time of
// all the process's threads (user and system) over it.
struct PhaseTiming {
  std::string name;
  double wall_ms = 0;
  double cpu_ms = 0;
};

struct ProveOptions {
  // Worker threads; 0 = every processor the process may run on.
  unsigned threads = 0;
  // Fixed blinding factors (r, s) instead of fresh ones from the system's
  // random source. Only for tests: a proof made with known factors reveals the
  // witness to anyone who knows them, and r = s = 0 gives no zero knowledge.
  std::optional<std::pair<Fr, Fr>> fixed_blinding;
  // Only the portable 64-bit arithmetic, even on processors with AVX-512 IFMA.
  bool portable_kernels = false;
  // The table file of the key's H points (tables.hpp), opened for this key;
  // without it the H MSM works on the points alone.
  const HTable* h_table = nullptr;
  // Receives the duration of each phase when set.
  std::vector<PhaseTiming>* timings = nullptr;
};

struct ProveOutput {
  ostrel::formats::Proof proof;
  std::vector<Fr> public_signals;  // witness values 1..nPublic
};

// The proof of `witness` under `key`. Error when the witness length differs
// from the key's nVars ("witness has {n} values but the proving key expects
// {N}") or the system's random source fails. A witness that does not satisfy
// the circuit still yields a proof, one that does not verify. Releases the
// pages of the key's sections from memory as it finishes with them. Safe to
// call concurrently (each call starts its own threads).
[[nodiscard]] ostrel::Result<ProveOutput> prove(const ostrel::formats::ZkeyFile& key,
                                                const ostrel::formats::WtnsFile& witness,
                                                const ProveOptions& options = {});

// Writes both files (ostrel::formats::proof_to_json and
// public_signals_to_json) whole: each is written to a temporary file in its own
// directory and renamed into place, public.json first, so a proof.json that
// exists is complete and its public.json is in place. On failure no partial
// file remains (a public.json already renamed stays). Errors: "failed to
// write {path}" with the system error as cause.
[[nodiscard]] ostrel::Status write_outputs(const ProveOutput& output,
                                           const std::filesystem::path& proof_path,
                                           const std::filesystem::path& public_path);

}  // namespace ostrel::prover
