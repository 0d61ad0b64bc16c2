#pragma once
// An output file written whole: the bytes go to a temporary file beside the
// target, which is renamed over the target only when everything was written.
// A file that is never committed is removed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"

namespace ostrel_setup::detail {

class OutputFile {
 public:
  // Creates the temporary file (mode 0644 before the umask) in the target's
  // directory. Error: "failed to write file: {target}" with the system error.
  [[nodiscard]] static ostrel::Result<OutputFile> create(const std::filesystem::path& target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Buffered writes; the first failure is kept and reported by finish().
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text);
  void write_u32(std::uint32_t v);
  void write_u64(std::uint64_t v);
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }

  // Flushes, syncs and closes the temporary file.
  [[nodiscard]] ostrel::Status finish();
  // Renames the finished temporary file over the target.
  [[nodiscard]] ostrel::Status commit();

  [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }

 private:
  OutputFile(std::filesystem::path target, std::filesystem::path temp, int fd);
  void flush();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  int error_ = 0;  // first errno seen
  bool committed_ = false;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace ostrel_setup::detail
