#pragma once
// The groups of BN254:
//   G1: y² = x³ + 3 over Fq (cofactor 1, so every curve point is in G1);
//   G2: the order-r subgroup of the sextic twist y² = x³ + 3/ξ over Fq2.
// Points come in affine form (with an explicit point at infinity) and in
// Jacobian coordinates (x = X/Z², y = Y/Z³, Z = 0 at infinity). The group
// formulas are generic over the two curves and inline, for use in inner loops.

#include <cstdint>

#include "ostrel/bn254/field.hpp"
#include "ostrel/bn254/tower.hpp"

namespace ostrel::bn254 {

// The BN parameter u of the curve: p = 36u⁴ + 36u³ + 24u² + 6u + 1 and
// r = 36u⁴ + 36u³ + 18u² + 6u + 1.
inline constexpr std::uint64_t kBnU = 0x44e992b44a6909f1;

struct G1Curve {
  using Field = Fq;
  static constexpr Fq kB = Fq::from_u64(3);
  static constexpr Fq kGeneratorX = Fq::from_u64(1);
  static constexpr Fq kGeneratorY = Fq::from_u64(2);
};

struct G2Curve {
  using Field = Fq2;
  // b′ = 3/ξ.
  static constexpr Fq2 kB{
      *Fq::from_decimal(
          "19485874751759354771024239261021720505790618469301721065564631296452457478373"),
      *Fq::from_decimal(
          "266929791119991161246907387137283842545076965332900288569378510910307636690")};
  static constexpr Fq2 kGeneratorX{
      *Fq::from_decimal(
          "10857046999023057135944570762232829481370756359578518086990519993285655852781"),
      *Fq::from_decimal(
          "11559732032986387107991004021392285783925812861821192530917403151452391805634")};
  static constexpr Fq2 kGeneratorY{
      *Fq::from_decimal(
          "8495653923123431417604973247489272438418190587263600148770280649306958101930"),
      *Fq::from_decimal(
          "4082367875863433681332203403145435568316851327593401208105741076214120093531")};
};

// A point in affine coordinates, or the point at infinity.
template <class C>
class AffinePoint {
 public:
  using Field = typename C::Field;

  // The point at infinity.
  constexpr AffinePoint() noexcept = default;
  // The finite point (x, y); not checked to lie on the curve.
  constexpr AffinePoint(const Field& x, const Field& y) noexcept : x_(x), y_(y), infinity_(false) {}

  static constexpr AffinePoint identity() noexcept { return AffinePoint(); }
  static constexpr AffinePoint generator() noexcept {
    return AffinePoint(C::kGeneratorX, C::kGeneratorY);
  }

  [[nodiscard]] constexpr const Field& x() const noexcept { return x_; }
  [[nodiscard]] constexpr const Field& y() const noexcept { return y_; }
  [[nodiscard]] constexpr bool is_identity() const noexcept { return infinity_; }

  // True when the point satisfies the curve equation (the point at infinity does).
  [[nodiscard]] constexpr bool is_on_curve() const noexcept {
    if (infinity_) return true;
    return y_.square() == x_.square() * x_ + C::kB;
  }

  constexpr AffinePoint operator-() const noexcept {
    if (infinity_) return *this;
    return AffinePoint(x_, -y_);
  }
  friend constexpr bool operator==(const AffinePoint& a, const AffinePoint& b) noexcept {
    if (a.infinity_ || b.infinity_) return a.infinity_ == b.infinity_;
    return a.x_ == b.x_ && a.y_ == b.y_;
  }

 private:
  Field x_{};
  Field y_{};
  bool infinity_ = true;
};

// A point in Jacobian coordinates.
template <class C>
class JacobianPoint {
 public:
  using Field = typename C::Field;
  using Affine = AffinePoint<C>;

  // The point at infinity.
  constexpr JacobianPoint() noexcept : x_(Field::one()), y_(Field::one()), z_() {}
  constexpr JacobianPoint(const Field& x, const Field& y, const Field& z) noexcept
      : x_(x), y_(y), z_(z) {}
  constexpr JacobianPoint(const Affine& p) noexcept  // NOLINT: implicit by design
      : x_(p.is_identity() ? Field::one() : p.x()),
        y_(p.is_identity() ? Field::one() : p.y()),
        z_(p.is_identity() ? Field() : Field::one()) {}

  static constexpr JacobianPoint identity() noexcept { return JacobianPoint(); }

  [[nodiscard]] constexpr const Field& x() const noexcept { return x_; }
  [[nodiscard]] constexpr const Field& y() const noexcept { return y_; }
  [[nodiscard]] constexpr const Field& z() const noexcept { return z_; }
  [[nodiscard]] constexpr bool is_identity() const noexcept { return z_.is_zero(); }

  // The affine form (one field inversion).
  [[nodiscard]] constexpr Affine to_affine() const noexcept {
    if (is_identity()) return Affine();
    const Field zi = z_.inverse();
    const Field zi2 = zi.square();
    return Affine(x_ * zi2, y_ * zi2 * zi);
  }

  // 2·this ("dbl-2009-l", 2M + 5S).
  [[nodiscard]] constexpr JacobianPoint dbl() const noexcept {
    if (is_identity()) return *this;
    const Field a = x_.square();
    const Field b = y_.square();
    const Field c = b.square();
    const Field d = ((x_ + b).square() - a - c).dbl();
    const Field e = a.dbl() + a;
    const Field f = e.square();
    const Field x3 = f - d.dbl();
    const Field c8 = c.dbl().dbl().dbl();
    const Field y3 = e * (d - x3) - c8;
    const Field z3 = (y_ * z_).dbl();
    return JacobianPoint(x3, y3, z3);
  }

  // this + q for an affine q ("madd-2007-bl", 7M + 4S), all special cases handled.
  [[nodiscard]] constexpr JacobianPoint add_mixed(const Affine& q) const noexcept {
    if (q.is_identity()) return *this;
    if (is_identity()) return JacobianPoint(q);
    const Field z1z1 = z_.square();
    const Field u2 = q.x() * z1z1;
    const Field s2 = q.y() * z_ * z1z1;
    const Field h = u2 - x_;
    const Field rr = (s2 - y_).dbl();
    if (h.is_zero()) {
      if (rr.is_zero()) return dbl();
      return JacobianPoint();
    }
    const Field hh = h.square();
    const Field i = hh.dbl().dbl();
    const Field j = h * i;
    const Field v = x_ * i;
    const Field x3 = rr.square() - j - v.dbl();
    const Field y3 = rr * (v - x3) - (y_ * j).dbl();
    const Field z3 = (z_ + h).square() - z1z1 - hh;
    return JacobianPoint(x3, y3, z3);
  }

  // this + q ("add-2007-bl", 11M + 5S), all special cases handled.
  friend constexpr JacobianPoint operator+(const JacobianPoint& p,
                                           const JacobianPoint& q) noexcept {
    if (p.is_identity()) return q;
    if (q.is_identity()) return p;
    const Field z1z1 = p.z_.square();
    const Field z2z2 = q.z_.square();
    const Field u1 = p.x_ * z2z2;
    const Field u2 = q.x_ * z1z1;
    const Field s1 = p.y_ * q.z_ * z2z2;
    const Field s2 = q.y_ * p.z_ * z1z1;
    const Field h = u2 - u1;
    const Field rr = (s2 - s1).dbl();
    if (h.is_zero()) {
      if (rr.is_zero()) return p.dbl();
      return JacobianPoint();
    }
    const Field i = h.dbl().square();
    const Field j = h * i;
    const Field v = u1 * i;
    const Field x3 = rr.square() - j - v.dbl();
    const Field y3 = rr * (v - x3) - (s1 * j).dbl();
    const Field z3 = ((p.z_ + q.z_).square() - z1z1 - z2z2) * h;
    return JacobianPoint(x3, y3, z3);
  }
  friend constexpr JacobianPoint operator+(const JacobianPoint& p, const Affine& q) noexcept {
    return p.add_mixed(q);
  }
  constexpr JacobianPoint operator-() const noexcept { return JacobianPoint(x_, -y_, z_); }
  friend constexpr JacobianPoint operator-(const JacobianPoint& p,
                                           const JacobianPoint& q) noexcept {
    return p + (-q);
  }
  constexpr JacobianPoint& operator+=(const JacobianPoint& q) noexcept { return *this = *this + q; }
  constexpr JacobianPoint& operator+=(const Affine& q) noexcept { return *this = add_mixed(q); }

  // Equality of the points represented (not of the coordinates).
  friend constexpr bool operator==(const JacobianPoint& p, const JacobianPoint& q) noexcept {
    if (p.is_identity() || q.is_identity()) return p.is_identity() == q.is_identity();
    const Field z1z1 = p.z_.square();
    const Field z2z2 = q.z_.square();
    if (!(p.x_ * z2z2 == q.x_ * z1z1)) return false;
    return p.y_ * q.z_ * z2z2 == q.y_ * p.z_ * z1z1;
  }

 private:
  Field x_;
  Field y_;
  Field z_;
};

using G1Affine = AffinePoint<G1Curve>;
using G1Jacobian = JacobianPoint<G1Curve>;
using G2Affine = AffinePoint<G2Curve>;
using G2Jacobian = JacobianPoint<G2Curve>;

// k·p for any 256-bit integer k (not reduced first): width-5 signed digits
// with a table of the odd multiples p, 3p, …, 15p.
template <class C>
[[nodiscard]] constexpr JacobianPoint<C> scalar_mul(const AffinePoint<C>& p,
                                                    const Limbs& k) noexcept {
  using J = JacobianPoint<C>;
  constexpr unsigned kWidth = 5;
  constexpr int kWindow = 1 << kWidth;
  // Digits of k, least significant first; the recoding can carry one bit
  // past the top, hence the fifth limb.
  std::int8_t digits[258] = {};
  std::size_t count = 0;
  std::uint64_t n[5] = {k[0], k[1], k[2], k[3], 0};
  while ((n[0] | n[1] | n[2] | n[3] | n[4]) != 0) {
    int d = 0;
    if (n[0] & 1) {
      d = static_cast<int>(n[0] & (kWindow - 1));
      if (d >= kWindow / 2) d -= kWindow;
      // n −= d (d odd, |d| < 16), carrying through the limbs when d < 0.
      if (d > 0) {
        n[0] -= static_cast<std::uint64_t>(d);  // no borrow: the low bits were d
      } else {
        std::uint64_t add = static_cast<std::uint64_t>(-d);
        for (int i = 0; i < 5 && add != 0; ++i) {
          n[i] += add;
          add = n[i] < add ? 1 : 0;
        }
      }
    }
    digits[count++] = static_cast<std::int8_t>(d);
    for (int i = 0; i < 4; ++i) n[i] = (n[i] >> 1) | (n[i + 1] << 63);
    n[4] >>= 1;
  }
  if (count == 0 || p.is_identity()) return J();
  J table[kWindow / 4];  // p, 3p, …, 15p
  table[0] = J(p);
  const J twice = table[0].dbl();
  for (int i = 1; i < kWindow / 4; ++i) table[i] = table[i - 1] + twice;
  J acc;
  for (std::size_t i = count; i-- > 0;) {
    acc = acc.dbl();
    const int d = digits[i];
    if (d > 0) {
      acc += table[(d - 1) / 2];
    } else if (d < 0) {
      acc += -table[(-d - 1) / 2];
    }
  }
  return acc;
}
template <class C>
[[nodiscard]] constexpr JacobianPoint<C> scalar_mul(const AffinePoint<C>& p, const Fr& k) noexcept {
  return scalar_mul(p, k.to_limbs());
}

// The endomorphism ψ(x, y) = (conj(x)·γ₁,₂, conj(y)·γ₁,₃) of the twist, which
// acts on G2 as multiplication by p.
[[nodiscard]] G2Jacobian psi(const G2Jacobian& q) noexcept;
[[nodiscard]] G2Affine psi(const G2Affine& q) noexcept;

// True when `q` lies in the order-r subgroup G2. `q` must be on the twist
// (check is_on_curve() first); the point at infinity is in G2. Uses the test
// [u+1]Q + ψ([u]Q) + ψ²([u]Q) = ψ³([2u]Q) (Dai, Lin, Zhao, Zhou, eprint 2022/348).
[[nodiscard]] bool is_in_g2_subgroup(const G2Affine& q) noexcept;

}  // namespace ostrel::bn254
