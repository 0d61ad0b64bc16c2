#pragma once
// The optimal ate pairing e: G1 × G2 → GT ⊂ Fq12 of BN254, with multi-pairings
// that share one Miller-loop accumulator and one final exponentiation.
//
// e(P, Q) = FinalExp(MillerLoop(P, Q)); the final exponentiation raises to
// (p¹² − 1)/r exactly, so values agree with the textbook pairing (snarkjs's
// `vk_alphabeta_12` is the m-th power of ours, m = 2u(6u²+3u+1)).

#include <array>
#include <cstddef>
#include <span>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/tower.hpp"

namespace ostrel::bn254 {

// Number of line functions in one Miller loop: 65 doublings, 21 additions for
// the signed digits of 6u+2, and the two Frobenius additions at the end.
inline constexpr std::size_t kMillerLines = 88;

// One line function ℓ, evaluated at P = (x, y) as a·y + b·x·w + c·w³.
struct LineCoeffs {
  Fq2 a;
  Fq2 b;
  Fq2 c;
};

// A G2 point with the line functions of its Miller loop precomputed, so that
// pairing it with any G1 point needs only line evaluations. About 17 KiB.
class G2Prepared {
 public:
  // The point at infinity (pairs with it contribute 1).
  G2Prepared() noexcept = default;
  // Prepares `q`, which must be a point of G2 (not checked here).
  explicit G2Prepared(const G2Affine& q) noexcept;

  [[nodiscard]] bool is_identity() const noexcept { return identity_; }
  [[nodiscard]] const std::array<LineCoeffs, kMillerLines>& lines() const noexcept {
    return lines_;
  }

 private:
  std::array<LineCoeffs, kMillerLines> lines_{};
  bool identity_ = true;
};

// One pair of a multi-pairing: a G1 point and a prepared G2 point (borrowed;
// it must outlive the call).
struct MillerTerm {
  G1Affine p;
  const G2Prepared* q;
};

// Π MillerLoop(Pᵢ, Qᵢ) with one shared accumulator; pairs where either point
// is the point at infinity contribute 1. The result still needs
// final_exponentiation.
[[nodiscard]] Fq12 multi_miller_loop(std::span<const MillerTerm> terms) noexcept;

// f^((p¹² − 1)/r). Zero maps to zero.
[[nodiscard]] Fq12 final_exponentiation(const Fq12& f) noexcept;

// e(p, q) for p in G1 and q in G2 (both required to be group elements).
[[nodiscard]] Fq12 pairing(const G1Affine& p, const G2Affine& q) noexcept;

// Π e(pᵢ, qᵢ) over min(ps.size(), qs.size()) pairs, with one final exponentiation.
[[nodiscard]] Fq12 multi_pairing(std::span<const G1Affine> ps,
                                 std::span<const G2Affine> qs) noexcept;

// x^u in the cyclotomic subgroup (after the easy part of the final exponentiation).
[[nodiscard]] Fq12 cyclotomic_exp_by_u(const Fq12& x) noexcept;

// The Miller-loop scalar 6u + 2 (u = kBnU) in signed binary digits, least
// significant first (its most significant digit, 1, is the start of the loop).
[[nodiscard]] std::span<const std::int8_t> ate_loop_naf() noexcept;

}  // namespace ostrel::bn254
