/*
 * Turns field limbs, curve points and 32-bit integers into bytes. The put functions fill storage
 * that the caller has already sized, while the append functions for points grow a vector and then
 * call them, so both routes give identical bytes.
 */
#pragma once
// Byte encodings of the `.zkey` format: little-endian integers and affine
// points with Montgomery-form little-endian coordinates (the point at
// infinity as zeros).

#include <cstdint>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel_setup::detail {

// Writes exactly 32 bytes, taking limb 0 as the least significant: byte 9, for example, is bits 8
// to 15 of v[1].
inline void put_limbs_le(std::uint8_t* out, const ostrel_bn254::Limbs& v) noexcept {
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(v[i / 8] >> (8 * (i % 8)));
}

inline constexpr std::size_t kG1Bytes = 64;
inline constexpr std::size_t kG2Bytes = 128;

inline void put_g1(std::uint8_t* out, const ostrel_bn254::G1Affine& p) noexcept {
  if (p.is_identity()) {
    for (std::size_t i = 0; i < kG1Bytes; ++i) out[i] = 0;
    return;
  }
  put_limbs_le(out, p.x().montgomery());
  put_limbs_le(out + 32, p.y().montgomery());
}

inline void put_g2(std::uint8_t* out, const ostrel_bn254::G2Affine& p) noexcept {
  if (p.is_identity()) {
    for (std::size_t i = 0; i < kG2Bytes; ++i) out[i] = 0;
    return;
  }
  // Here c0 precedes c1, the opposite of the order used by g2_uncompressed.
  put_limbs_le(out, p.x().c0.montgomery());
  put_limbs_le(out + 32, p.x().c1.montgomery());
  put_limbs_le(out + 64, p.y().c0.montgomery());
  put_limbs_le(out + 96, p.y().c1.montgomery());
}

inline void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_g1(std::vector<std::uint8_t>& out, const ostrel_bn254::G1Affine& p) {
  const std::size_t at = out.size();
  out.resize(at + kG1Bytes);
  put_g1(out.data() + at, p);
}

inline void append_g2(std::vector<std::uint8_t>& out, const ostrel_bn254::G2Affine& p) {
  // The old size is kept as an offset because resize may move the storage; the pointer is formed
  // only afterwards.
  const std::size_t at = out.size();
  out.resize(at + kG2Bytes);
  put_g2(out.data() + at, p);
}

}  // namespace ostrel_setup::detail
