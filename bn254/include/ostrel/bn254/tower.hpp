#pragma once
// The extension tower of BN254:
//   Fq2  = Fq[u]/(u² + 1)          element c0 + c1·u
//   Fq6  = Fq2[v]/(v³ − ξ), ξ = 9+u element c0 + c1·v + c2·v²
//   Fq12 = Fq6[w]/(w² − v)          element c0 + c1·w
// This is the tower snarkjs uses for `vk_alphabeta_12`. Fq2 arithmetic is inline;
// the larger Fq6/Fq12 routines live in the library.

#include <cstdint>
#include <optional>

#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254 {

struct Fq2 {
  Fq c0;
  Fq c1;

  static constexpr Fq2 zero() noexcept { return {}; }
  static constexpr Fq2 one() noexcept { return {Fq::one(), Fq::zero()}; }

  [[nodiscard]] constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero(); }
  friend constexpr bool operator==(const Fq2& a, const Fq2& b) noexcept = default;

  friend constexpr Fq2 operator+(const Fq2& a, const Fq2& b) noexcept {
    return {a.c0 + b.c0, a.c1 + b.c1};
  }
  friend constexpr Fq2 operator-(const Fq2& a, const Fq2& b) noexcept {
    return {a.c0 - b.c0, a.c1 - b.c1};
  }
  constexpr Fq2 operator-() const noexcept { return {-c0, -c1}; }
  // Karatsuba: three base-field multiplications.
  friend constexpr Fq2 operator*(const Fq2& a, const Fq2& b) noexcept {
    const Fq v0 = a.c0 * b.c0;
    const Fq v1 = a.c1 * b.c1;
    return {v0 - v1, Fq::mul_of_sums(a.c0, a.c1, b.c0, b.c1) - v0 - v1};
  }
  constexpr Fq2& operator+=(const Fq2& o) noexcept { return *this = *this + o; }
  constexpr Fq2& operator-=(const Fq2& o) noexcept { return *this = *this - o; }
  constexpr Fq2& operator*=(const Fq2& o) noexcept { return *this = *this * o; }

  [[nodiscard]] constexpr Fq2 square() const noexcept {
    return {Fq::mul_sum_by_difference(c0, c1), Fq::double_product(c0, c1)};
  }
  [[nodiscard]] constexpr Fq2 dbl() const noexcept { return {c0.dbl(), c1.dbl()}; }
  [[nodiscard]] constexpr Fq2 mul_by_fq(const Fq& k) const noexcept { return {c0 * k, c1 * k}; }
  // Multiplication by ξ = 9 + u: (9a0 − a1) + (a0 + 9a1)·u.
  [[nodiscard]] constexpr Fq2 mul_by_xi() const noexcept {
    const Fq a0_8 = c0.dbl().dbl().dbl();
    const Fq a1_8 = c1.dbl().dbl().dbl();
    return {a0_8 + c0 - c1, a1_8 + c1 + c0};
  }
  // The conjugate c0 − c1·u, which is also the p-power Frobenius map.
  [[nodiscard]] constexpr Fq2 conjugate() const noexcept { return {c0, -c1}; }
  // The inverse; zero for zero.
  [[nodiscard]] constexpr Fq2 inverse() const noexcept {
    const Fq t = (c0.square() + c1.square()).inverse();
    return {c0 * t, -(c1 * t)};
  }
  // this^e for a 256-bit exponent.
  [[nodiscard]] constexpr Fq2 pow(const Limbs& e) const noexcept {
    Fq2 r = one();
    for (int i = 255; i >= 0; --i) {
      r = r.square();
      if ((e[i / 64] >> (i % 64)) & 1) r = r * *this;
    }
    return r;
  }
};

// A square root of `a` in Fq2, or nullopt when there is none.
[[nodiscard]] std::optional<Fq2> sqrt(const Fq2& a) noexcept;

struct Fq6 {
  Fq2 c0;
  Fq2 c1;
  Fq2 c2;

  static constexpr Fq6 zero() noexcept { return {}; }
  static constexpr Fq6 one() noexcept { return {Fq2::one(), Fq2::zero(), Fq2::zero()}; }

  [[nodiscard]] constexpr bool is_zero() const noexcept {
    return c0.is_zero() && c1.is_zero() && c2.is_zero();
  }
  friend constexpr bool operator==(const Fq6& a, const Fq6& b) noexcept = default;

  friend constexpr Fq6 operator+(const Fq6& a, const Fq6& b) noexcept {
    return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
  }
  friend constexpr Fq6 operator-(const Fq6& a, const Fq6& b) noexcept {
    return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2};
  }
  constexpr Fq6 operator-() const noexcept { return {-c0, -c1, -c2}; }
  friend Fq6 operator*(const Fq6& a, const Fq6& b) noexcept;
  [[nodiscard]] Fq6 square() const noexcept;
  // Multiplication by v: (ξ·c2, c0, c1).
  [[nodiscard]] constexpr Fq6 mul_by_v() const noexcept { return {c2.mul_by_xi(), c0, c1}; }
  // Multiplication by b0 + b1·v.
  [[nodiscard]] Fq6 mul_by_01(const Fq2& b0, const Fq2& b1) const noexcept;
  // Multiplication by an element of Fq2.
  [[nodiscard]] constexpr Fq6 mul_by_fq2(const Fq2& b) const noexcept {
    return {c0 * b, c1 * b, c2 * b};
  }
  [[nodiscard]] Fq6 inverse() const noexcept;
};

struct Fq12 {
  Fq6 c0;
  Fq6 c1;

  static constexpr Fq12 zero() noexcept { return {}; }
  static constexpr Fq12 one() noexcept { return {Fq6::one(), Fq6::zero()}; }

  [[nodiscard]] constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero(); }
  [[nodiscard]] constexpr bool is_one() const noexcept { return *this == one(); }
  friend constexpr bool operator==(const Fq12& a, const Fq12& b) noexcept = default;

  friend constexpr Fq12 operator+(const Fq12& a, const Fq12& b) noexcept {
    return {a.c0 + b.c0, a.c1 + b.c1};
  }
  friend constexpr Fq12 operator-(const Fq12& a, const Fq12& b) noexcept {
    return {a.c0 - b.c0, a.c1 - b.c1};
  }
  friend Fq12 operator*(const Fq12& a, const Fq12& b) noexcept;
  Fq12& operator*=(const Fq12& o) noexcept { return *this = *this * o; }
  [[nodiscard]] Fq12 square() const noexcept;
  // c0 − c1·w: the p⁶-power Frobenius map; the inverse on the cyclotomic subgroup.
  [[nodiscard]] constexpr Fq12 conjugate() const noexcept { return {c0, -c1}; }
  [[nodiscard]] Fq12 inverse() const noexcept;
  // The p^k-power Frobenius map, for k = 1, 2 or 3.
  [[nodiscard]] Fq12 frobenius(int k) const noexcept;
  // Multiplication by the sparse element a + b·w + c·w³ (the shape of a line
  // function of the pairing): c0 = (a, 0, 0), c1 = (b, c, 0).
  [[nodiscard]] Fq12 mul_by_034(const Fq2& a, const Fq2& b, const Fq2& c) const noexcept;
  // The product of two such sparse elements (six Fq2 multiplications); its
  // c1.c2 coordinate is zero.
  [[nodiscard]] static Fq12 mul_034_by_034(const Fq2& a, const Fq2& b, const Fq2& c, const Fq2& a2,
                                           const Fq2& b2, const Fq2& c2) noexcept;
  // Multiplication by an element whose c1.c2 coordinate is zero.
  [[nodiscard]] Fq12 mul_by_01234(const Fq12& g) const noexcept;
  // Squaring for elements of the cyclotomic subgroup (Granger–Scott); only
  // valid after the easy part of the final exponentiation.
  [[nodiscard]] Fq12 cyclotomic_square() const noexcept;
  // this^e for a 256-bit exponent (generic square-and-multiply).
  [[nodiscard]] Fq12 pow(const Limbs& e) const noexcept;
};

}  // namespace ostrel::bn254
