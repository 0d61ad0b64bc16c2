#pragma once
// Groth16 proving keys in the snarkjs `.zkey` format (container version 1,
// ten sections), read through a memory mapping: the large point sections are
// used in place, never copied.

#include <cstdint>
#include <filesystem>
#include <span>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/prover/mapped_file.hpp"

namespace ostrel_prover {

using ostrel_bn254::G1Affine;
using ostrel_bn254::G2Affine;

// The Groth16 header (section 2).
struct ZkeyHeader {
  std::uint32_t n_vars = 0;       // witness length N, the constant 1 included
  std::uint32_t n_public = 0;     // public signals ℓ (outputs, then public inputs)
  std::uint32_t domain_size = 0;  // n, a power of two
  unsigned log_domain = 0;        // log2(n)
  G1Affine alpha_1;
  G1Affine beta_1;
  G2Affine beta_2;
  G2Affine gamma_2;
  G1Affine delta_1;
  G2Affine delta_2;
};

// The section ids of a Groth16 key.
enum class ZkeySection : std::uint32_t {
  kHeader = 1,
  kGroth16Header = 2,
  kIc = 3,
  kCoefficients = 4,
  kA = 5,
  kB1 = 6,
  kB2 = 7,
  kC = 8,
  kH = 9,
  kContributions = 10,
};

// Size of one coefficient record: u32 matrix, u32 constraint, u32 signal, 32-byte value.
inline constexpr std::size_t kCoefficientSize = 12 + 32;

class ZkeyFile {
 public:
  // Maps and checks the key at `path`: magic "zkey", version 1, exactly the
  // sections 1–10 once each (in any order) and nothing after them; protocol
  // Groth16; both primes those of BN254 with 32-byte elements; a power-of-two
  // domain (at most 2^27) and nPublic < nVars; α, β and δ finite points on their
  // curves (G2 points in G2); every section length equal to what the header
  // implies; every coefficient record with matrix 0 or 1, constraint below
  // the domain size, signal below nVars and value below r. Bulk points are
  // not checked against the curve (a damaged key yields a proof that does not
  // verify). Errors name the fault, with context "invalid proving key {path}".
  [[nodiscard]] static ostrel::Result<ZkeyFile> open(const std::filesystem::path& path);

  [[nodiscard]] const ZkeyHeader& header() const noexcept { return header_; }
  // The body of a section.
  [[nodiscard]] std::span<const std::uint8_t> section(ZkeySection id) const noexcept;
  // The coefficient records (section 4 without its leading count).
  [[nodiscard]] std::span<const std::uint8_t> coefficients() const noexcept;
  [[nodiscard]] std::uint32_t coefficient_count() const noexcept { return coefficient_count_; }
  // True when the records come in non-decreasing constraint order (as snarkjs
  // writes them), so that ranges of records touch disjoint constraints.
  [[nodiscard]] bool coefficients_sorted() const noexcept { return coefficients_sorted_; }

  // Reads a section ahead of use / drops its pages from memory after use (see
  // MappedFile). Safe to call from any thread.
  void prefetch(ZkeySection id) const noexcept { file_.prefetch(section(id)); }
  void release(ZkeySection id) const noexcept { file_.release(section(id)); }

 private:
  MappedFile file_;
  ZkeyHeader header_;
  std::span<const std::uint8_t> sections_[10];
  std::uint32_t coefficient_count_ = 0;
  bool coefficients_sorted_ = false;
};

}  // namespace ostrel_prover
