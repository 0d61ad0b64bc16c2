#pragma once
// The table file of a proving key: the precomputed shifted copies of the
// key's H points that the fixed-base H MSM reads (bn254/fixed_msm.hpp), made
// once beside the key (`ostrel-prove --precompute <key>`) and memory-mapped by
// every proof, so the page cache keeps it warm between runs.
//
// File layout (integers little-endian):
//   0   8 bytes  "OSTRLTBL"
//   8   u32      format version (1)
//   12  u32      entry form: 0 storage form (64 bytes), 1 AVX-512 IFMA form (80 bytes)
//   16  u32      window (bits per digit)
//   20  u32      windows (digits per GLV half)
//   24  u64      bases (the key's domain size)
//   32  u64      offset of the entries (4096)
//   40  u64      size of the entries in bytes
//   48  32 bytes SHA-256 of the key's H section
//   80  32 bytes SHA-256 of bytes 0..79
//   the entries from the offset to the end of the file.
// A table is used only when all of this matches the key and the arithmetic in
// use, and a sample of its entries matches the H points.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "ostrel/bn254/fixed_msm.hpp"
#include "ostrel/bn254/msm.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/formats/mapped_file.hpp"
#include "ostrel/formats/zkey.hpp"

namespace ostrel::prover {

// The table file of the key at `key`: the key's path with ".tables" appended.
[[nodiscard]] std::filesystem::path table_path(const std::filesystem::path& key);

class HTable {
 public:
  // Maps and checks the table at `path` for `key`, for MSMs with `kernel`.
  // Errors say why the file cannot be used (unreadable, truncated, another
  // key, another format version or form, entries that do not match).
  [[nodiscard]] static ostrel::Result<HTable> open(const std::filesystem::path& path,
                                                   const ostrel::formats::ZkeyFile& key,
                                                   ostrel::bn254::MsmKernel kernel);

  HTable(HTable&& other) noexcept = default;
  HTable& operator=(HTable&&) = delete;
  HTable(const HTable&) = delete;
  HTable& operator=(const HTable&) = delete;

  [[nodiscard]] const ostrel::bn254::FixedBaseLayout& layout() const noexcept { return layout_; }
  [[nodiscard]] std::span<const std::uint8_t> entries() const noexcept { return entries_; }

 private:
  explicit HTable(ostrel::formats::MappedFile file) noexcept : file_(std::move(file)) {}
  ostrel::formats::MappedFile file_;
  ostrel::bn254::FixedBaseLayout layout_;
  std::span<const std::uint8_t> entries_;
};

// Computes the table of `key`'s H points for MSMs with `kernel` and writes it
// whole to `path` (a temporary file renamed into place). Returns the size of
// the file in bytes.
[[nodiscard]] ostrel::Result<std::uint64_t> write_table(const ostrel::formats::ZkeyFile& key,
                                                        const std::filesystem::path& path,
                                                        ostrel::bn254::MsmKernel kernel,
                                                        unsigned threads = 0);

// What the table at `path` saves on this processor: the H MSM of `key` over
// the same pseudo-random full-size scalars without the table and with it
// (the table opened and checked as a proof opens it), the faster of two runs
// of each, alternating.
struct TableTiming {
  double without_ms = 0;
  double with_ms = 0;
};
[[nodiscard]] ostrel::Result<TableTiming> time_table(const ostrel::formats::ZkeyFile& key,
                                                     const std::filesystem::path& path,
                                                     ostrel::bn254::MsmKernel kernel,
                                                     unsigned threads = 0);

}  // namespace ostrel::prover
