/*
 * Applies the endomorphism ψ (conjugate, then scale by Frobenius constants) to G2 points and uses
 * it to test subgroup membership with one multiplication by the short u instead of by r.
 */
#include "ostrel/bn254/curve.hpp"

#include "frobenius.hpp"
#include "ostrel/bn254/pairing.hpp"

namespace ostrel::bn254 {

G2Jacobian psi(const G2Jacobian& q) noexcept {
  // (X/Z², Y/Z³) ↦ (conj(X)/conj(Z)²·γ₁,₂, conj(Y)/conj(Z)³·γ₁,₃).
  return G2Jacobian(q.x().conjugate() * detail::kFrobeniusCoeffs1[1],
                    q.y().conjugate() * detail::kFrobeniusCoeffs1[2], q.z().conjugate());
}

G2Affine psi(const G2Affine& q) noexcept {
  // The Jacobian overload needs no such branch, since a zero z stays zero.
  if (q.is_identity()) return q;
  return G2Affine(q.x().conjugate() * detail::kFrobeniusCoeffs1[1],
                  q.y().conjugate() * detail::kFrobeniusCoeffs1[2]);
}

bool is_in_g2_subgroup(const G2Affine& q) noexcept {
  if (q.is_identity()) return true;
  const G2Jacobian uq = scalar_mul(q, Limbs{kBnU, 0, 0, 0});
  const G2Jacobian psi_uq = psi(uq);
  // Tests [u+1]q + ψ([u]q) + ψ²([u]q) = ψ³([2u]q), with uq reused in every term.
  const G2Jacobian lhs = uq.add_mixed(q) + psi_uq + psi(psi_uq);
  const G2Jacobian rhs = psi(psi(psi(uq.dbl())));
  return lhs == rhs;
}

}  // namespace ostrel::bn254
