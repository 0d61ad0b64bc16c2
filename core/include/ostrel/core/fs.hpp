#pragma once
// File-system helpers with this system's error messages.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/error.hpp"

namespace ostrel::core {

// `path` made absolute by joining it onto the current directory; kept as it
// is when already absolute or when the current directory cannot be read. No
// normalisation: "." and ".." stay.
[[nodiscard]] std::filesystem::path make_absolute(const std::filesystem::path& path);

// True when something (of any kind) exists at `path`, following symbolic links.
[[nodiscard]] bool exists(const std::filesystem::path& path) noexcept;

// Creates `dir` with all missing ancestors unless something exists there.
// Error: `what` followed by the directory ("failed to create directory:
// {dir}" by default) with the system error as cause.
[[nodiscard]] Status ensure_dir(const std::filesystem::path& dir,
                                std::string_view what = "failed to create directory: ");

// Creates `dir` with all missing ancestors, like `mkdir -p`: an existing
// directory is fine, anything else in the way is an error. Error: `what`
// followed by the directory ("failed to create directory: {dir}" by default)
// with the system error as cause.
[[nodiscard]] Status create_dir_all(const std::filesystem::path& dir,
                                    std::string_view what = "failed to create directory: ");

// Writes `bytes` to `path`, creating or truncating it. Error: "failed to
// write file: {path}" with the system error as cause. `mode` applies to a
// newly created file (subject to the umask).
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::string_view bytes,
                                unsigned mode = 0644);

// Reads the whole file. Error: the system error alone (callers add context).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Creates `dir` and its missing ancestors, like `mkdir -p`, each new directory
// with exactly the permission bits `mode(directory)`, whatever the umask. Something
// already at `dir` or at an ancestor is taken as it is, unless it is a
// symbolic link that leads nowhere. Error: the failing call's errno.
[[nodiscard]] std::expected<void, int> create_dirs(
    const std::filesystem::path& dir,
    const std::function<unsigned(const std::filesystem::path&)>& mode);

// Writes all of `bytes` to `fd`, resuming after interruptions and short
// writes; a non-blocking descriptor that is full is waited for (up to a
// second at a time). Error: the failing call's errno.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes) noexcept;

// Reads from `fd` into `buffer` until it is full or the end of the input,
// resuming after interruptions. Returns the number of bytes read. Error: the
// failing call's errno.
[[nodiscard]] std::expected<std::size_t, int> read_full(int fd, std::span<char> buffer) noexcept;

// Opens a file that holds secrets (a key, access tokens) for reading, as ssh
// and PostgreSQL do for their keys: a regular file that group or others may
// access (any of the mode bits 0077), or that a user other than the process's
// effective user owns, is refused before anything is read from it. The opened
// file is checked, so the result holds for what is read. The caller owns and
// closes the descriptor. Errors (kFailedPrecondition): "failed to read {what}:
// {path}" with the system error as cause, and "unprotected {what}: {path}"
// with the permissions or the owner, and the fix, as cause.
[[nodiscard]] Result<int> open_private_file(const std::filesystem::path& path,
                                            std::string_view what);

// Appends everything left to read from `fd` to `out`, resuming after
// interruptions. Error: the failing call's errno.
[[nodiscard]] std::expected<void, int> read_to_end(int fd, std::string& out);

// A file written whole: the bytes go to a hidden temporary file beside the
// target, which is renamed over the target only when everything was written
// and synced. A file that is never committed is removed.
class OutputFile {
 public:
  // Creates the temporary file (mode 0644 before the umask) in the target's
  // directory. Every error of this file is `failure` (by default "failed to
  // write file: {target}") with the system error as cause.
  [[nodiscard]] static Result<OutputFile> create(const std::filesystem::path& target,
                                                 std::string failure = {});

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
  [[nodiscard]] Status finish();
  // Renames the finished temporary file over the target.
  [[nodiscard]] Status commit();

  [[nodiscard]] const std::filesystem::path& target() const noexcept { return target_; }

 private:
  OutputFile(std::filesystem::path target, std::filesystem::path temp, std::string failure, int fd);
  void flush();
  [[nodiscard]] Error error(int err) const;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::string failure_;
  int fd_ = -1;
  int error_ = 0;  // first errno seen
  bool committed_ = false;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace ostrel::core
