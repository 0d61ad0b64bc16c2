#pragma once
// The phase-2 contribution of a `.zkey` (section 10, whose layout is
// ostrel::formats::Contribution), made as snarkjs makes and checks it: the
// proof of knowledge of the contributed δ and its transcript.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/formats/zkey.hpp"

namespace ostrel::setup::detail {

using ostrel::bn254::Fr;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;

using ostrel::formats::Contribution;
using ostrel::formats::Hash64;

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

// The only contribution of a key whose δ is `delta`, as snarkjs's `zkey
// contribute` would have made it on top of a key with δ = 1 and circuit hash
// `circuit_hash`; `s` is a random non-zero scalar (the point g1_s = s·G1).
[[nodiscard]] Contribution make_contribution(const Hash64& circuit_hash, const Fr& delta,
                                             const Fr& s, std::string name);

}  // namespace ostrel::setup::detail
