#pragma once
// A read-only memory mapping of a whole file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "ostrel/core/error.hpp"

namespace ostrel::formats {

class MappedFile {
 public:
  // Maps the regular file at `path` read-only. Errors: "failed to open
  // {path}" or "failed to map {path}" with the system error as cause, "{path}
  // is not a regular file". An empty file gives an empty mapping. The file
  // must not be truncated while mapped (the system would then signal SIGBUS on
  // access).
  [[nodiscard]] static ostrel::Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile() noexcept = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

  // Reads `range` (a part of bytes()) ahead of use and maps it into this
  // process (its pages then count as resident).
  void prefetch(std::span<const std::uint8_t> range) const noexcept;
  // Drops the whole pages inside `range` (a part of bytes()) from this
  // process's memory; they are read from the file again if touched later. Lowers
  // the resident size once a part has been used.
  void release(std::span<const std::uint8_t> range) const noexcept;
  // Asks for the whole mapping in large pages (MADV_HUGEPAGE), which file
  // systems that keep large page-cache folios honour: fewer TLB misses for
  // random reads over a large file.
  void prefer_large_pages() const noexcept;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ostrel::formats
