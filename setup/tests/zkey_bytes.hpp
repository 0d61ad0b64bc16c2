#pragma once
// Reading pieces of iden3 binary files (`.zkey`, `.wtns`) in tests.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/formats/container.hpp"

namespace ostrel::setup::testkit {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return ostrel::formats::load_u32(b, at);
}

// The sections of an iden3 binary file in file order, read with its own magic
// and version (empty when the layout is broken).
inline std::vector<ostrel::formats::Section> sections_of(const Bytes& file) {
  if (file.size() < ostrel::formats::kFileHeaderSize) return {};
  const std::string_view magic(reinterpret_cast<const char*>(file.data()), 4);
  auto sections = ostrel::formats::walk_container(file, {magic, u32_at(file, 4), {}});
  return sections ? std::move(*sections) : std::vector<ostrel::formats::Section>{};
}

// The body of section `id` of an iden3 binary file (empty when absent).
inline Bytes section(const Bytes& file, std::uint32_t id) {
  const auto sections = sections_of(file);
  const ostrel::formats::Section* s = ostrel::formats::find_optional_section(sections, id);
  return s == nullptr ? Bytes{} : Bytes(s->body.begin(), s->body.end());
}

inline ostrel::bn254::Limbs limbs_le(const std::uint8_t* p) {
  ostrel::bn254::Limbs v{};
  for (int i = 0; i < 32; ++i) v[i / 8] |= static_cast<std::uint64_t>(p[i]) << (8 * (i % 8));
  return v;
}

// Affine points with Montgomery-form coordinates; all zeros is infinity.
inline ostrel::bn254::G1Affine g1_lem(const std::uint8_t* p) {
  bool zero = true;
  for (int i = 0; i < 64; ++i) zero = zero && p[i] == 0;
  if (zero) return {};
  return {ostrel::bn254::Fq::from_montgomery(limbs_le(p)),
          ostrel::bn254::Fq::from_montgomery(limbs_le(p + 32))};
}
inline ostrel::bn254::G2Affine g2_lem(const std::uint8_t* p) {
  bool zero = true;
  for (int i = 0; i < 128; ++i) zero = zero && p[i] == 0;
  if (zero) return {};
  using ostrel::bn254::Fq;
  return {
      ostrel::bn254::Fq2{Fq::from_montgomery(limbs_le(p)), Fq::from_montgomery(limbs_le(p + 32))},
      ostrel::bn254::Fq2{Fq::from_montgomery(limbs_le(p + 64)),
                         Fq::from_montgomery(limbs_le(p + 96))}};
}

}  // namespace ostrel::setup::testkit
