#include "ostrel/bn254/glv.hpp"

#include <cstddef>

namespace ostrel::bn254 {
namespace {

using detail::u128;

// The lattice basis (see glv.hpp): a1 = b2 = kA1, a2 = kA2, |b1| = kB1.
constexpr std::uint64_t kA1 = 0x89d3256894d213e3;
constexpr std::uint64_t kA2[2] = {0x0be4e1541221250b, 0x6f4d8248eeb859fd};
constexpr std::uint64_t kB1[2] = {0x8211bbeb7d4f1128, 0x6f4d8248eeb859fc};
// ⌊b2·2^256 / r⌋ and ⌊|b1|·2^256 / r⌋: c1 = ⌊k·kG1 / 2^256⌋ and
// c2 = ⌊k·kG2 / 2^256⌋ approximate k·b2/r and −k·b1/r from below (by less
// than 1.25), which keeps k1 = k − c1·a1 − c2·a2 and k2 = −c1·b1 − c2·b2
// below 1.25·(a1 + a2) < 2^128 in magnitude.
constexpr std::uint64_t kG1[2] = {0xd91d232ec7e0b3d7, 0x2};
constexpr std::uint64_t kG2[3] = {0x7a7bd9d4391eb18d, 0x4ccef014a773d2cf, 0x2};

// out[0, na + nb) = a·b.
void mul(const std::uint64_t* a, std::size_t na, const std::uint64_t* b, std::size_t nb,
         std::uint64_t* out) noexcept {
  for (std::size_t i = 0; i < na + nb; ++i) out[i] = 0;
  for (std::size_t i = 0; i < na; ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < nb; ++j) {
      const u128 t = static_cast<u128>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint64_t>(t);
      carry = static_cast<std::uint64_t>(t >> 64);
    }
    out[i + nb] = carry;
  }
}

// x − y mod 2^256 as a sign and a 128-bit magnitude (the true difference is
// known to be below 2^128 in magnitude).
GlvHalf signed_difference(const Limbs& x, const Limbs& y) noexcept {
  Limbs d;
  detail::sub_limbs(d, x, y);
  GlvHalf out;
  out.negative = (d[3] >> 63) != 0;
  if (out.negative) {
    Limbs neg;
    detail::sub_limbs(neg, Limbs{0, 0, 0, 0}, d);
    d = neg;
  }
  out.magnitude = {d[0], d[1]};
  return out;
}

Limbs widen(const std::uint64_t* v, std::size_t n) noexcept {
  Limbs out{0, 0, 0, 0};
  for (std::size_t i = 0; i < n && i < 4; ++i) out[i] = v[i];
  return out;
}

}  // namespace

const Fq& glv_beta() noexcept {
  // 2203960485148121921418603742825762020974279258880205651966
  static const Fq beta =
      *Fq::from_canonical(Limbs{0x5763473177fffffe, 0xd4f263f1acdb5c4f, 0x59e26bcea0d48bac, 0x0});
  return beta;
}

const Fr& glv_lambda() noexcept {
  // 4407920970296243842393367215006156084916469457145843978461
  static const Fr lambda =
      *Fr::from_canonical(Limbs{0x8b17ea66b99c90dd, 0x5bfc41088d8daaa7, 0xb3c4d79d41a91758, 0x0});
  return lambda;
}

G1Affine glv_endomorphism(const G1Affine& p) noexcept {
  if (p.is_identity()) return p;
  return G1Affine(p.x() * glv_beta(), p.y());
}

GlvSplit glv_split(const Limbs& k) noexcept {
  std::uint64_t wide[7];
  mul(k.data(), 4, kG1, 2, wide);
  const std::uint64_t c1 = wide[4];  // k·kG1 < 2^320
  mul(k.data(), 4, kG2, 3, wide);
  const std::uint64_t c2[2] = {wide[4], wide[5]};  // k·kG2 < 2^384, c2 < 2^128
  // k1 = k − c1·a1 − c2·a2, all mod 2^256.
  std::uint64_t p1[2];
  mul(&c1, 1, &kA1, 1, p1);
  std::uint64_t p2[4];
  mul(c2, 2, kA2, 2, p2);
  Limbs sum;
  detail::add_limbs(sum, widen(p1, 2), widen(p2, 4));
  GlvSplit out;
  out.k1 = signed_difference(k, sum);
  // k2 = c1·|b1| − c2·b2.
  std::uint64_t q1[3];
  mul(&c1, 1, kB1, 2, q1);
  std::uint64_t q2[3];
  mul(c2, 2, &kA1, 1, q2);
  out.k2 = signed_difference(widen(q1, 3), widen(q2, 3));
  return out;
}

}  // namespace ostrel::bn254
