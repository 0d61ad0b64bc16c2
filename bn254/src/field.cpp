#include "ostrel/bn254/field.hpp"

#include <algorithm>

namespace ostrel_bn254 {

#if defined(__x86_64__)
namespace detail {

// The 4-word accumulator rotates through r8..r12.
template <class P>
Limbs mont_mul_adx(const Limbs& a, const Limbs& b) noexcept {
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

template Limbs mont_mul_adx<FqParams>(const Limbs& a, const Limbs& b) noexcept;
template Limbs mont_mul_adx<FrParams>(const Limbs& a, const Limbs& b) noexcept;

}  // namespace detail
#endif

template <class P>
std::string MontField<P>::to_decimal() const {
  Limbs v = to_limbs();
  constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000ULL;
  std::string out;
  while ((v[0] | v[1] | v[2] | v[3]) != 0) {
    detail::u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      const detail::u128 cur = (rem << 64) | v[i];
      v[i] = static_cast<std::uint64_t>(cur / kTen19);
      rem = cur % kTen19;
    }
    auto chunk = static_cast<std::uint64_t>(rem);
    const bool last = (v[0] | v[1] | v[2] | v[3]) == 0;
    for (int d = 0; d < 19 && (!last || chunk != 0); ++d) {
      out.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  if (out.empty()) out = "0";
  std::reverse(out.begin(), out.end());
  return out;
}

template class MontField<FqParams>;
template class MontField<FrParams>;

std::optional<Fq> sqrt(const Fq& a) noexcept {
  // (p + 1) / 4
  constexpr Limbs kExp{0x4f082305b61f3f52, 0x65e05aa45a1c72a3, 0x6e14116da0605617,
                       0x0c19139cb84c680a};
  const Fq s = a.pow(kExp);
  if (!(s.square() == a)) return std::nullopt;
  return s;
}

std::optional<Fr> fr_root_of_unity(unsigned k) noexcept {
  if (k > kFrTwoAdicity) return std::nullopt;
  static constexpr Fr kOmega28 = *Fr::from_decimal(
      "19103219067921713944291392827692070036145651957329286315305642004821462161904");
  Fr w = kOmega28;
  for (unsigned i = k; i < kFrTwoAdicity; ++i) w = w.square();
  return w;
}

}  // namespace ostrel_bn254
