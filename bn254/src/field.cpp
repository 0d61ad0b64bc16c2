/*
 * Writes field elements in decimal, and finds square roots in Fq and roots of unity of two-power
 * order in Fr.
 */
#include "ostrel/bn254/field.hpp"

#include <algorithm>

namespace ostrel::bn254 {

template <class P>
std::string MontField<P>::to_decimal() const {
  Limbs v = to_limbs();
  constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000ULL;
  std::string out;
  while ((v[0] | v[1] | v[2] | v[3]) != 0) {
    // The remainder stays below 10^19 < 2^64, so each quotient word fits in 64 bits.
    detail::u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      const detail::u128 cur = (rem << 64) | v[i];
      v[i] = static_cast<std::uint64_t>(cur / kTen19);
      rem = cur % kTen19;
    }
    auto chunk = static_cast<std::uint64_t>(rem);
    const bool last = (v[0] | v[1] | v[2] | v[3]) == 0;
    // Inner chunks keep their leading zeros: 10^19 + 5 yields 5, eighteen zeros, then 1, before
    // the reversal.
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
  // As p ≡ 3 mod 4, this power is a root whenever one exists; squaring it back detects
  // non-squares.
  const Fq s = a.pow(kExp);
  if (!(s.square() == a)) return std::nullopt;
  return s;
}

std::optional<Fr> fr_root_of_unity(unsigned k) noexcept {
  if (k > kFrTwoAdicity) return std::nullopt;
  static constexpr Fr kOmega28 = *Fr::from_decimal(
      "19103219067921713944291392827692070036145651957329286315305642004821462161904");
  Fr w = kOmega28;
  // Each squaring halves the order, so 28 − k of them leave order 2^k.
  for (unsigned i = k; i < kFrTwoAdicity; ++i) w = w.square();
  return w;
}

}  // namespace ostrel::bn254
