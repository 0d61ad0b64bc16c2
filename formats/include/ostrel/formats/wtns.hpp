#pragma once
// Witness files in the circom `.wtns` format (container version 2), read
// through a memory mapping.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/mapped_file.hpp"

namespace ostrel::formats {

inline constexpr std::string_view kWtnsMagic = "wtns";
inline constexpr std::uint32_t kWtnsVersion = 2;

// The section ids of a witness file.
enum class WtnsSection : std::uint32_t {
  kHeader = 1,  // u32 n8, the prime (n8 bytes), u32 nWitness
  kValues = 2,  // nWitness values of n8 bytes each
};
// Bytes of the header section for 32-byte elements.
inline constexpr std::size_t kWtnsHeaderSize = 4 + 32 + 4;

// The bytes of a witness file holding `values` (32-byte elements of r, plain
// form), as circom's witness generators write it.
[[nodiscard]] std::vector<std::uint8_t> encode_wtns(std::span<const ostrel::bn254::Fr> values);

class WtnsFile {
 public:
  // Maps and checks the witness at `path`: magic "wtns", version 2, exactly
  // the sections 1 and 2 and nothing after them; 32-byte elements of the BN254
  // scalar field (prime r); section 2 holding exactly nWitness values, each
  // below r; at least one value, the first equal to 1. Errors name the fault,
  // with context "invalid witness {path}".
  [[nodiscard]] static ostrel::Result<WtnsFile> open(const std::filesystem::path& path);

  [[nodiscard]] std::uint32_t size() const noexcept { return count_; }
  // The values, 32 little-endian bytes each, plain (not Montgomery) form.
  [[nodiscard]] std::span<const std::uint8_t> values() const noexcept { return values_; }
  // Value i (i < size()).
  [[nodiscard]] ostrel::bn254::Fr value(std::uint32_t i) const noexcept;

 private:
  MappedFile file_;
  std::span<const std::uint8_t> values_;
  std::uint32_t count_ = 0;
};

}  // namespace ostrel::formats
