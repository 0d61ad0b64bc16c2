#pragma once
// The binary container shared by the iden3 file formats (`.zkey`, `.wtns`,
// ...): a 4-byte magic, a u32 version, a u32 section count, then sections of
// (u32 id, u64 length, body). All integers little-endian.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"

namespace ostrel_prover::detail {

struct Section {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;  // of the body, from the start of the file
  std::span<const std::uint8_t> body;
};

inline std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

inline std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

inline ostrel_bn254::Limbs read_limbs(std::span<const std::uint8_t> bytes, std::size_t at) {
  ostrel_bn254::Limbs v;
  std::memcpy(v.data(), bytes.data() + at, 32);
  return v;
}

// The sections of a container with the given magic and version, each id
// `required_ids` exactly once and no other. Every length is checked against
// the bytes that remain; trailing bytes after the last section are an error.
[[nodiscard]] ostrel::Result<std::vector<Section>> read_container(
    std::span<const std::uint8_t> bytes, std::string_view magic, std::uint32_t version,
    std::span<const std::uint32_t> required_ids);

// The section with this id (present after read_container succeeded).
[[nodiscard]] const Section& find_section(const std::vector<Section>& sections, std::uint32_t id);

// Error for a section whose length differs from the expected one.
[[nodiscard]] ostrel::Error section_length_error(const Section& section, std::string_view name,
                                                 std::uint64_t expected);

}  // namespace ostrel_prover::detail
