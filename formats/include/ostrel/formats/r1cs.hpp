#pragma once
// Reader for circom's rank-1 constraint systems (`.r1cs`, the iden3 binary
// container with magic "r1cs", version 1).
//
// Layout (all integers little-endian): magic, u32 version, u32 section count,
// then sections of u32 id, u64 length, body. Section 1 (header): u32 field
// size n8, the prime (n8 bytes), u32 wires, u32 public outputs, u32 public
// inputs, u32 private inputs, u64 labels, u32 constraints. Section 2: every
// constraint as three linear combinations A, B, C, each a u32 term count and
// terms of u32 wire and an n8-byte coefficient. Section 3: one u64 label id
// per wire. Sections 4 and 5 (custom gates, a PLONK feature) are refused;
// other ids are skipped. Wire 0 is the constant 1, then the public outputs,
// the public inputs and the private inputs.
//
// Every length is checked against the header and the file; a file that is
// truncated or inconsistent is refused with an error naming the fault. Only
// the BN254 scalar field (n8 = 32, prime r) is accepted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"

namespace ostrel::formats {

using ostrel::bn254::Fr;

inline constexpr std::string_view kR1csMagic = "r1cs";
inline constexpr std::uint32_t kR1csVersion = 1;

// The section ids of a constraint system.
enum class R1csSection : std::uint32_t {
  kHeader = 1,
  kConstraints = 2,
  kWireMap = 3,
  kCustomGatesList = 4,
  kCustomGatesUses = 5,
};

// One term of a linear combination: coefficient · wire.
struct R1csTerm {
  std::uint32_t wire = 0;
  Fr coeff;
};

// The three linear combinations of a constraint: A·B = C.
enum class Matrix : unsigned { kA = 0, kB = 1, kC = 2 };

// A constraint system read from a `.r1cs` file. Immutable after reading; safe
// to share between threads.
class R1cs {
 public:
  std::uint32_t n_wires = 0;
  std::uint32_t n_pub_out = 0;
  std::uint32_t n_pub_in = 0;
  std::uint32_t n_prv_in = 0;
  std::uint64_t n_labels = 0;
  std::uint32_t n_constraints = 0;
  // BLAKE2b-512 of the header and constraints section bodies: identifies the
  // constraint system (not the labels).
  std::array<std::uint8_t, 64> digest{};
  // Label id of every wire.
  std::vector<std::uint64_t> wire_labels;

  // Public signals (outputs, then public inputs), not counting the constant 1.
  [[nodiscard]] std::uint32_t n_public() const noexcept { return n_pub_out + n_pub_in; }
  // The terms of one linear combination of constraint `c` (< n_constraints).
  [[nodiscard]] std::span<const R1csTerm> lc(std::size_t c, Matrix m) const noexcept {
    const std::size_t k = 3 * c + static_cast<std::size_t>(m);
    return std::span(terms_).subspan(lc_start_[k], lc_start_[k + 1] - lc_start_[k]);
  }
  // Number of terms over all constraints and matrices.
  [[nodiscard]] std::size_t term_count() const noexcept { return terms_.size(); }

 private:
  friend ostrel::Result<R1cs> parse_r1cs(std::span<const std::uint8_t> bytes);
  std::vector<R1csTerm> terms_;
  std::vector<std::size_t> lc_start_;  // 3·n_constraints + 1 offsets into terms_
};

// The constraint system in `bytes` (a whole `.r1cs` file). Errors name the
// fault, e.g. "section 2 (length 100 at offset 12) runs past the end of the
// file (80 bytes)" or "constraint 5, B term 1: wire 12 out of range (10 wires)".
[[nodiscard]] ostrel::Result<R1cs> parse_r1cs(std::span<const std::uint8_t> bytes);

// read_file then parse_r1cs. Error: "failed to read r1cs file: {path}" with
// the system error or the format fault as cause.
[[nodiscard]] ostrel::Result<R1cs> read_r1cs_file(const std::filesystem::path& path);

}  // namespace ostrel::formats
