#pragma once
// The phase-2 contribution record of a `.zkey` (section 10), as snarkjs writes
// and checks it: δ after the contribution, a proof of knowledge of the
// contributed δ (g1_s, g1_sx = δ·g1_s, g2_spx = δ·g2_sp with g2_sp derived
// from the transcript), the transcript hash and a name.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel_setup::detail {

using ostrel_bn254::Fr;
using ostrel_bn254::G1Affine;
using ostrel_bn254::G2Affine;

using Hash64 = std::array<std::uint8_t, 64>;

// snarkjs's "uncompressed" encodings, which its hashes cover: plain big-endian
// coordinates, x then y; for G2 each coordinate is c1 then c0. The point at
// infinity is all zeros.
[[nodiscard]] std::array<std::uint8_t, 64> g1_uncompressed(const G1Affine& p);
[[nodiscard]] std::array<std::uint8_t, 128> g2_uncompressed(const G2Affine& p);

// snarkjs's hashToG2: a G2 point drawn from a ChaCha20 stream seeded with the
// first 32 bytes of `hash` (eight big-endian words), by ffjavascript's
// G2.fromRng (random x until x³ + b′ is a square, the sign of y from the
// stream, then multiplication by the cofactor).
[[nodiscard]] G2Affine hash_to_g2(std::span<const std::uint8_t, 64> hash);

struct Contribution {
  G1Affine delta_after;
  G1Affine g1_s;
  G1Affine g1_sx;
  G2Affine g2_spx;
  Hash64 transcript{};
  std::string name;  // at most 64 bytes are recorded
};

// The only contribution of a key whose δ is `delta`, as snarkjs's `zkey
// contribute` would have made it on top of a key with δ = 1 and circuit hash
// `circuit_hash`; `s` is a random non-zero scalar (the point g1_s = s·G1).
[[nodiscard]] Contribution make_contribution(const Hash64& circuit_hash, const Fr& delta,
                                             const Fr& s, std::string name);

// The body of section 10 for `circuit_hash` and `contributions`.
[[nodiscard]] std::vector<std::uint8_t> contributions_section(
    const Hash64& circuit_hash, std::span<const Contribution> contributions);

}  // namespace ostrel_setup::detail
