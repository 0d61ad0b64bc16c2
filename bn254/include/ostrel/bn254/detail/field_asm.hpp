#pragma once
// x86-64 assembly for the prime fields (field.hpp): the Montgomery product and
// modular addition and subtraction with their unreduced forms. Internal to the
// field arithmetic. It is a header, included by field.hpp, and not a source
// file because the field operations in the inner loops (curve, tower, MSM,
// NTT and the prover's code in other libraries) must inline these routines or
// call them with known register use.

#include <array>
#include <cstdint>

#if defined(__x86_64__)
namespace ostrel::bn254 {

using Limbs = std::array<std::uint64_t, 4>;  // as in field.hpp

namespace detail {

// The Montgomery product a·b·2^-256 mod m of mont_mul_portable (field.hpp),
// with two interleaved carry chains (adcx/adox) and mulx; the 4-word
// accumulator rotates through r8..r12. Kept out of line: inlined copies of
// this block would overflow the instruction cache in the tower arithmetic.
// (It stays in the header all the same: callers in the same translation unit
// know which registers it clobbers, which saves spills in the hot loops.)
template <class P>
[[gnu::noinline]] inline Limbs mont_mul_adx(const Limbs& a, const Limbs& b) noexcept {
  Limbs out;
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %%r8, %%r9\n\t"
      "mulxq 8(%[b]), %%r13, %%r10\n\t"
      "addq %%r13, %%r9\n\t"
      "mulxq 16(%[b]), %%r13, %%r11\n\t"
      "adcq %%r13, %%r10\n\t"
      "mulxq 24(%[b]), %%r13, %%r12\n\t"
      "adcq %%r13, %%r11\n\t"
      "adcq $0, %%r12\n\t"
      "movq %%r8, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r8\n\t"
      "adoxq %%r14, %%r9\n\t"
      "mulxq 8+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r9\n\t"
      "adoxq %%r14, %%r10\n\t"
      "mulxq 16+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r10\n\t"
      "adoxq %%r14, %%r11\n\t"
      "mulxq 24+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r11\n\t"
      "adoxq %%r14, %%r12\n\t"
      "adcxq %%rax, %%r12\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r9\n\t"
      "adcxq %%r14, %%r10\n\t"
      "mulxq 8(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r10\n\t"
      "adcxq %%r14, %%r11\n\t"
      "mulxq 16(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r11\n\t"
      "adcxq %%r14, %%r12\n\t"
      "mulxq 24(%[b]), %%r13, %%r8\n\t"
      "adoxq %%r13, %%r12\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%rax, %%r8\n\t"
      "movq %%r9, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r9\n\t"
      "adoxq %%r14, %%r10\n\t"
      "mulxq 8+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r10\n\t"
      "adoxq %%r14, %%r11\n\t"
      "mulxq 16+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r11\n\t"
      "adoxq %%r14, %%r12\n\t"
      "mulxq 24+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r12\n\t"
      "adoxq %%r14, %%r8\n\t"
      "adcxq %%rax, %%r8\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r10\n\t"
      "adcxq %%r14, %%r11\n\t"
      "mulxq 8(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r11\n\t"
      "adcxq %%r14, %%r12\n\t"
      "mulxq 16(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r12\n\t"
      "adcxq %%r14, %%r8\n\t"
      "mulxq 24(%[b]), %%r13, %%r9\n\t"
      "adoxq %%r13, %%r8\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%rax, %%r9\n\t"
      "movq %%r10, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r10\n\t"
      "adoxq %%r14, %%r11\n\t"
      "mulxq 8+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r11\n\t"
      "adoxq %%r14, %%r12\n\t"
      "mulxq 16+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r12\n\t"
      "adoxq %%r14, %%r8\n\t"
      "mulxq 24+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r8\n\t"
      "adoxq %%r14, %%r9\n\t"
      "adcxq %%rax, %%r9\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r11\n\t"
      "adcxq %%r14, %%r12\n\t"
      "mulxq 8(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r12\n\t"
      "adcxq %%r14, %%r8\n\t"
      "mulxq 16(%[b]), %%r13, %%r14\n\t"
      "adoxq %%r13, %%r8\n\t"
      "adcxq %%r14, %%r9\n\t"
      "mulxq 24(%[b]), %%r13, %%r10\n\t"
      "adoxq %%r13, %%r9\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%rax, %%r10\n\t"
      "movq %%r11, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r11\n\t"
      "adoxq %%r14, %%r12\n\t"
      "mulxq 8+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r12\n\t"
      "adoxq %%r14, %%r8\n\t"
      "mulxq 16+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r8\n\t"
      "adoxq %%r14, %%r9\n\t"
      "mulxq 24+%[m], %%r13, %%r14\n\t"
      "adcxq %%r13, %%r9\n\t"
      "adoxq %%r14, %%r10\n\t"
      "adcxq %%rax, %%r10\n\t"
      "movq %%r12, %%r13\n\t"
      "movq %%r8, %%r14\n\t"
      "movq %%r9, %%rax\n\t"
      "movq %%r10, %%rdx\n\t"
      "subq %[m], %%r13\n\t"
      "sbbq 8+%[m], %%r14\n\t"
      "sbbq 16+%[m], %%rax\n\t"
      "sbbq 24+%[m], %%rdx\n\t"
      "cmovcq %%r12, %%r13\n\t"
      "cmovcq %%r8, %%r14\n\t"
      "cmovcq %%r9, %%rax\n\t"
      "cmovcq %%r10, %%rdx\n\t"
      "movq %%r13, 0(%[outp])\n\t"
      "movq %%r14, 8(%[outp])\n\t"
      "movq %%rax, 16(%[outp])\n\t"
      "movq %%rdx, 24(%[outp])"
      :
      : [outp] "r"(out.data()), [a] "r"(a.data()), [b] "r"(b.data()), [m] "m"(P::kModulus),
        [inv] "m"(P::kInv)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
  return out;
}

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
}  // namespace ostrel::bn254
#endif
