#pragma once
// Groth16 proving keys in the snarkjs `.zkey` format: container "zkey",
// version 1, ten sections. Reading (ZkeyFile) goes through a memory mapping:
// the large point sections are used in place, never copied. Writing
// (ZkeyWriter) emits the sections in snarkjs's order.
//
// Sections: 1 protocol (u32, 1 = Groth16); 2 the Groth16 header (u32 n8q, p,
// u32 n8r, r, u32 nVars, u32 nPublic, u32 domain size, α₁, β₁, β₂, γ₂, δ₁, δ₂);
// 3 IC, 5 A, 6 B1, 8 C, 9 H as G1 points and 7 B2 as G2 points, all in the
// storage form of ostrel::bn254 (Montgomery-form little-endian coordinates,
// zeros for infinity); 4 the coefficient records; 10 the phase-2
// contributions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/container.hpp"
#include "ostrel/formats/mapped_file.hpp"

namespace ostrel::formats {

using ostrel::bn254::Fr;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;

inline constexpr std::string_view kZkeyMagic = "zkey";
inline constexpr std::uint32_t kZkeyVersion = 1;
inline constexpr std::uint32_t kGroth16Protocol = 1;

// The section ids of a Groth16 key, in the order snarkjs writes them.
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
inline constexpr std::uint32_t kZkeySectionCount = 10;

// Bytes of section 2: n8q, p, n8r, r, three counts, three G1 and three G2 points.
inline constexpr std::size_t kGroth16HeaderSize = 4 + 32 + 4 + 32 + 4 * 3 + 3 * 64 + 3 * 128;
// Size of one coefficient record: u32 matrix, u32 constraint, u32 signal, 32-byte value.
inline constexpr std::size_t kCoefficientSize = 12 + 32;
// The smallest section 10: the circuit hash and the contribution count.
inline constexpr std::size_t kMinContributionsSize = 64 + 4;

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

// One coefficient record of section 4. `value` holds v·R² mod r as a plain
// integer (R = 2^256), so Fr::from_montgomery(value) is v·R, and one
// Montgomery product with a plain witness value w gives v·w in Montgomery form.
struct Coefficient {
  std::uint32_t matrix = 0;  // 0 for A, 1 for B
  std::uint32_t constraint = 0;
  std::uint32_t signal = 0;
  ostrel::bn254::Limbs value{};
};

// Record i of `records` (section 4 without its leading count).
inline Coefficient coefficient_at(std::span<const std::uint8_t> records, std::size_t i) {
  const std::size_t at = i * kCoefficientSize;
  return {load_u32(records, at), load_u32(records, at + 4), load_u32(records, at + 8),
          load_limbs(records, at + 12)};
}
inline std::uint32_t coefficient_constraint(std::span<const std::uint8_t> records, std::size_t i) {
  return load_u32(records, i * kCoefficientSize + 4);
}

using Hash64 = std::array<std::uint8_t, 64>;

// A phase-2 contribution record of section 10: δ after the contribution, the
// proof of knowledge of the contributed δ (g1_s, g1_sx = δ·g1_s, g2_spx =
// δ·g2_sp with g2_sp derived from the transcript), the transcript hash and a
// name.
struct Contribution {
  G1Affine delta_after;
  G1Affine g1_s;
  G1Affine g1_sx;
  G2Affine g2_spx;
  Hash64 transcript{};
  std::string name;  // at most 64 bytes are recorded
};

// The body of section 10 for `circuit_hash` and `contributions`: the hash,
// u32 count, then per record the four points, the transcript, u32 type 0 and
// the parameters (1: name).
[[nodiscard]] std::vector<std::uint8_t> encode_contributions(
    const Hash64& circuit_hash, std::span<const Contribution> contributions);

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
  std::span<const std::uint8_t> sections_[kZkeySectionCount];
  std::uint32_t coefficient_count_ = 0;
  bool coefficients_sorted_ = false;
};

// Writes a `.zkey` in snarkjs's section order:
//   header(h); points(kIc, ...); begin_coefficients(n) and n coefficient(...);
//   points(kA / kB1 / kB2 / kC / kH, ...); contributions(body); finish().
class ZkeyWriter {
 public:
  explicit ZkeyWriter(ByteSink& sink);

  // Sections 1 and 2 (log_domain is not stored).
  void header(const ZkeyHeader& h);
  void points(ZkeySection id, std::span<const G1Affine> points);
  void points(ZkeySection id, std::span<const G2Affine> points);
  void begin_coefficients(std::uint32_t count);
  void coefficient(std::uint32_t matrix, std::uint32_t constraint, std::uint32_t signal,
                   const Fr& value);
  void contributions(std::span<const std::uint8_t> body);

  [[nodiscard]] std::uint64_t written() const noexcept { return out_.written(); }
  // Success when every section was written in order with its declared length.
  [[nodiscard]] ostrel::Status finish();

 private:
  void begin(ZkeySection id, std::uint64_t length);

  ContainerWriter out_;
  std::uint32_t next_ = 1;
  bool out_of_order_ = false;
};

}  // namespace ostrel::formats
