#pragma once
// x86-64 assembly for the short operations of the prime fields (field.hpp):
// modular addition and subtraction and their unreduced forms. Internal to the
// field arithmetic. It is a header, included by field.hpp, and not a source
// file because every field addition in the inner loops (curve, tower, MSM,
// NTT and the prover's code in other libraries) must inline these few
// instructions. The Montgomery product is out of line in src/field.cpp.

#include <array>
#include <cstdint>

#if defined(__x86_64__)
namespace ostrel_bn254 {

using Limbs = std::array<std::uint64_t, 4>;  // as in field.hpp

namespace detail {

// Branch-free modular addition and subtraction with the carry kept in the
// flags (compilers turn carry intrinsics into slow flag round trips).
template <class P>
inline Limbs mod_add_asm(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3];
  std::uint64_t s0, s1, s2, s3;
  asm("addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "subq %[m], %[s0]\n\t"
      "sbbq 8+%[m], %[s1]\n\t"
      "sbbq 16+%[m], %[s2]\n\t"
      "sbbq 24+%[m], %[s3]\n\t"
      "cmovncq %[s0], %[r0]\n\t"
      "cmovncq %[s1], %[r1]\n\t"
      "cmovncq %[s2], %[r2]\n\t"
      "cmovncq %[s3], %[r3]"
      : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [s3] "=&r"(s3)
      : [b] "r"(b.data()), [m] "m"(P::kModulus), "m"(b)
      : "cc");
  return Limbs{r0, r1, r2, r3};
}

template <class P>
inline Limbs mod_sub_asm(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3];
  std::uint64_t s0, s1, s2, t;
  asm("subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[t], %[t]\n\t"
      "movq %[m], %[s0]\n\t"
      "movq 8+%[m], %[s1]\n\t"
      "movq 16+%[m], %[s2]\n\t"
      "andq %[t], %[s0]\n\t"
      "andq %[t], %[s1]\n\t"
      "andq %[t], %[s2]\n\t"
      "andq 24+%[m], %[t]\n\t"
      "addq %[s0], %[r0]\n\t"
      "adcq %[s1], %[r1]\n\t"
      "adcq %[s2], %[r2]\n\t"
      "adcq %[t], %[r3]"
      : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3), [s0] "=&r"(s0), [s1] "=&r"(s1),
        [s2] "=&r"(s2), [t] "=&r"(t)
      : [b] "r"(b.data()), [m] "m"(P::kModulus), "m"(b)
      : "cc");
  return Limbs{r0, r1, r2, r3};
}

// a + b without reduction (a, b < m, so the sum is below 2m < 2^255): only
// for use as an operand of mont_mul, which accepts operands below 2m.
inline Limbs lazy_add_asm(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3];
  asm("addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]"
      : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3)
      : [b] "r"(b.data()), "m"(b)
      : "cc");
  return Limbs{r0, r1, r2, r3};
}

// a − b + m without reduction (in [1, 2m)), for mont_mul operands.
template <class P>
inline Limbs lazy_sub_asm(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3];
  asm("addq %[m], %[r0]\n\t"
      "adcq 8+%[m], %[r1]\n\t"
      "adcq 16+%[m], %[r2]\n\t"
      "adcq 24+%[m], %[r3]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]"
      : [r0] "+r"(r0), [r1] "+r"(r1), [r2] "+r"(r2), [r3] "+r"(r3)
      : [b] "r"(b.data()), [m] "m"(P::kModulus), "m"(b)
      : "cc");
  return Limbs{r0, r1, r2, r3};
}

}  // namespace detail
}  // namespace ostrel_bn254
#endif
