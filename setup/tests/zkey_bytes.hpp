#pragma once
// Reading pieces of iden3 binary files (`.zkey`) in tests.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel_setup::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The body of section `id` of an iden3 binary file (empty when absent).
inline Bytes section(const Bytes& file, std::uint32_t id) {
  const std::uint32_t n = u32_at(file, 8);
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t sid = u32_at(file, pos);
    const std::uint64_t len = u32_at(file, pos + 4) | std::uint64_t{u32_at(file, pos + 8)} << 32;
    pos += 12;
    if (sid == id) {
      return Bytes(file.begin() + static_cast<std::ptrdiff_t>(pos),
                   file.begin() + static_cast<std::ptrdiff_t>(pos + len));
    }
    pos += len;
  }
  return {};
}

inline ostrel_bn254::Limbs limbs_le(const std::uint8_t* p) {
  ostrel_bn254::Limbs v{};
  for (int i = 0; i < 32; ++i) v[i / 8] |= static_cast<std::uint64_t>(p[i]) << (8 * (i % 8));
  return v;
}

// Affine points with Montgomery-form coordinates; all zeros is infinity.
inline ostrel_bn254::G1Affine g1_lem(const std::uint8_t* p) {
  bool zero = true;
  for (int i = 0; i < 64; ++i) zero = zero && p[i] == 0;
  if (zero) return {};
  return {ostrel_bn254::Fq::from_montgomery(limbs_le(p)),
          ostrel_bn254::Fq::from_montgomery(limbs_le(p + 32))};
}
inline ostrel_bn254::G2Affine g2_lem(const std::uint8_t* p) {
  bool zero = true;
  for (int i = 0; i < 128; ++i) zero = zero && p[i] == 0;
  if (zero) return {};
  using ostrel_bn254::Fq;
  return {
      ostrel_bn254::Fq2{Fq::from_montgomery(limbs_le(p)), Fq::from_montgomery(limbs_le(p + 32))},
      ostrel_bn254::Fq2{Fq::from_montgomery(limbs_le(p + 64)),
                        Fq::from_montgomery(limbs_le(p + 96))}};
}

}  // namespace ostrel_setup::testing
