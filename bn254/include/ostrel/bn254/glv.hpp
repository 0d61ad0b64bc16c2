#pragma once
// The GLV endomorphism of G1 and the split of a scalar into two half-length
// ones.
//
// φ(x, y) = (β·x, y), with β a cube root of unity in Fq, is the map
// P ↦ λ·P on G1 for λ a cube root of unity mod r. Any k < r splits as
// k ≡ k1 + k2·λ (mod r) with |k1|, |k2| < 2^128 (in practice below 2^127),
// so k·P = k1·P + k2·φ(P): two 128-bit scalars in place of one 254-bit one.
// The split rounds k against a reduced basis of the lattice
// {(a, b) : a + b·λ ≡ 0 mod r}: (a1, b1) = (0x89d3256894d213e3,
// −0x6f4d8248eeb859fc8211bbeb7d4f1128), (a2, b2) = (0x6f4d8248eeb859fd0be4e1541221250b,
// 0x89d3256894d213e3), whose determinant is r.

#include <array>
#include <cstdint>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254 {

// β, the cube root of unity in Fq of φ.
[[nodiscard]] const Fq& glv_beta() noexcept;
// λ, the cube root of unity mod r with φ(P) = λ·P on G1.
[[nodiscard]] const Fr& glv_lambda() noexcept;

// φ(P) = (β·x, y); the point at infinity stays.
[[nodiscard]] G1Affine glv_endomorphism(const G1Affine& p) noexcept;

// A 128-bit magnitude (least significant limb first) and a sign.
struct GlvHalf {
  std::array<std::uint64_t, 2> magnitude{};
  bool negative = false;
};

struct GlvSplit {
  GlvHalf k1;
  GlvHalf k2;
};

// k1 + k2·λ ≡ k (mod r). Requires k < r (a plain integer, not Montgomery form).
[[nodiscard]] GlvSplit glv_split(const Limbs& k) noexcept;

}  // namespace ostrel::bn254
