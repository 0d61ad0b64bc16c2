#pragma once
// The binary container shared by the iden3 file formats (`.zkey`, `.wtns`,
// `.r1cs`): a 4-byte magic, a u32 version, a u32 section count, then sections
// of (u32 id, u64 length, body). All integers little-endian.
//
// Reading walks the layout once (walk_container) and reports the first fault
// as a value; each format words the fault in its own messages. Writing goes
// through ContainerWriter, which checks that every section receives exactly
// the length its header declared.

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bn254/field.hpp"
#include "ostrel/core/error.hpp"

namespace ostrel::formats {

// Bytes of the file header (magic, version, count) and of a section header.
inline constexpr std::size_t kFileHeaderSize = 12;
inline constexpr std::size_t kSectionHeaderSize = 12;

inline std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

inline std::uint64_t load_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// 32 little-endian bytes as four 64-bit limbs, least significant first.
inline ostrel::bn254::Limbs load_limbs(std::span<const std::uint8_t> bytes, std::size_t at) {
  ostrel::bn254::Limbs v;
  std::memcpy(v.data(), bytes.data() + at, 32);
  return v;
}

inline void store_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  std::memcpy(out, &v, 4);
}

inline void store_limbs(std::uint8_t* out, const ostrel::bn254::Limbs& v) noexcept {
  std::memcpy(out, v.data(), 32);
}

struct Section {
  std::uint32_t id = 0;
  std::uint64_t offset = 0;  // of the body, from the start of the file
  std::span<const std::uint8_t> body;
};

// The first fault found in a container's layout, with the numbers its
// message needs.
struct ContainerFault {
  enum class Kind {
    kShortFile,          // fewer than 12 bytes: `size`
    kWrongMagic,         //
    kWrongVersion,       // `version`
    kWrongCount,         // `count` declared, `expected` required
    kCutSectionHeader,   // header `index` (from 1) of `count` at `offset`; `size`
    kSectionOverrun,     // section `id` of `length` at `offset` (of its body); `remaining`
    kUnexpectedSection,  // `id`
    kDuplicateSection,   // `id`
    kTrailingBytes,      // `remaining` bytes after `count` sections
  };
  Kind kind;
  std::uint64_t size = 0;
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  std::uint32_t expected = 0;
  std::uint32_t index = 0;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t remaining = 0;
};

// What a format requires of its container.
struct ContainerRules {
  std::string_view magic;
  std::uint32_t version = 0;
  // When set: exactly these section ids, once each, in any order (the
  // declared count is checked first). When empty: any ids, each at most once.
  std::span<const std::uint32_t> exact_ids;
};

// The sections of `bytes` in file order, or the first fault. Every length is
// checked against the bytes that remain; bytes after the last section are a
// fault.
[[nodiscard]] std::expected<std::vector<Section>, ContainerFault> walk_container(
    std::span<const std::uint8_t> bytes, const ContainerRules& rules);

// walk_container for `.zkey` and `.wtns`, whose faults read e.g. "truncated
// file: section 5 declares 100 bytes but only 80 remain".
[[nodiscard]] ostrel::Result<std::vector<Section>> read_container(
    std::span<const std::uint8_t> bytes, std::string_view magic, std::uint32_t version,
    std::span<const std::uint32_t> required_ids);

// The section with this id, which must be present (as after read_container).
[[nodiscard]] const Section& find_section(std::span<const Section> sections, std::uint32_t id);
// The section with this id; nullptr when absent.
[[nodiscard]] const Section* find_optional_section(std::span<const Section> sections,
                                                   std::uint32_t id);

// Error for a section whose length differs from the expected one.
[[nodiscard]] ostrel::Error section_length_error(const Section& section, std::string_view name,
                                                 std::uint64_t expected);

// Where a writer's bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// Writes a container: the file header, then each section's header and body
// in the order given. Every section must receive exactly the length declared
// for it, and exactly the declared number of sections must be written;
// finish() reports a mismatch (a fault of the caller, never of the input).
class ContainerWriter {
 public:
  ContainerWriter(ByteSink& sink, std::string_view magic, std::uint32_t version,
                  std::uint32_t sections);

  void begin_section(std::uint32_t id, std::uint64_t length);
  void write(std::span<const std::uint8_t> bytes);
  void write_u32(std::uint32_t v);

  // Bytes written so far, headers included.
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
  [[nodiscard]] ostrel::Status finish();

 private:
  void close_section();
  void emit(std::span<const std::uint8_t> bytes);

  ByteSink& sink_;
  std::string magic_;
  std::uint32_t declared_sections_;
  std::uint32_t sections_ = 0;
  std::uint32_t current_id_ = 0;
  std::uint64_t current_left_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace ostrel::formats
