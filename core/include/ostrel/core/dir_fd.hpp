#pragma once
// Files reached through an open directory, never through a symbolic link.
//
// The service's job files live below directories it created; whoever can put
// a link where one of them should be must not make the service read, write or
// remove something else. Every operation here is relative to the descriptor
// of a directory and refuses a link as its last component; directories below
// a root are opened one component at a time the same way.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::core {

// The errno values these functions report beside the system's own:
// ELOOP: a symbolic link where a file or directory should be;
// EINVAL: something that is not a regular file where one should be;
// kForeignEntry: a file or directory of another user, a job file with more
//        than one name (a hard link), or a directory that group or others may
//        write to. (A value the file calls never give, unlike EPERM, which an
//        immutable directory gives.)
inline constexpr int kForeignEntry = EOWNERDEAD;

// True for the three values above: something put where a file of ours should be.
[[nodiscard]] constexpr bool is_unsafe_entry(int err) noexcept {
  return err == ELOOP || err == EINVAL || err == kForeignEntry;
}

// What is at a name in a directory, without following a link.
enum class EntryKind { kMissing, kRegular, kDirectory, kLink, kOther };

// An owned directory descriptor (O_DIRECTORY, close-on-exec).
class DirFd {
 public:
  DirFd() = default;
  DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirFd& operator=(DirFd&& other) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();

  // Opens the directory at `path`; links on the way are followed (the roots
  // are the operator's to place).
  [[nodiscard]] static std::expected<DirFd, int> open(const std::filesystem::path& path);

  [[nodiscard]] int get() const noexcept { return fd_; }

  // The directory `name` in this one, not followed when a link (ELOOP).
  [[nodiscard]] std::expected<DirFd, int> open_dir(std::string_view name) const;
  // The directory `name` in this one, created with exactly `mode` whatever the
  // umask when missing. An existing one is taken only when it is a directory
  // (not a link) of this process's user that group and others cannot write
  // to (mode & 022 == 0); otherwise ELOOP, ENOTDIR or kForeignEntry.
  [[nodiscard]] std::expected<DirFd, int> make_private_dir(std::string_view name,
                                                           unsigned mode) const;
  // Creates the file `name` (which must not exist: EEXIST, whatever is
  // there, a link included) with exactly `mode` and writes `bytes` to it.
  [[nodiscard]] std::expected<void, int> create_file(std::string_view name, std::string_view bytes,
                                                     unsigned mode) const;
  // Reads the file `name` when it is a regular file (EINVAL otherwise), not a
  // link (ELOOP), owned by this process's user and with a single name (kForeignEntry
  // otherwise): a file this service wrote.
  [[nodiscard]] std::expected<std::string, int> read_own_file(std::string_view name) const;
  // The checks of read_own_file without reading: for a file a program wrote.
  [[nodiscard]] std::expected<void, int> check_own_file(std::string_view name) const;
  // What is at `name`, links not followed.
  [[nodiscard]] std::expected<EntryKind, int> kind(std::string_view name) const;
  // Removes the file or link `name`; one that is already gone is fine.
  [[nodiscard]] std::expected<void, int> remove(std::string_view name) const;
  // Removes `name` and, when it is a directory, everything below it, never
  // following a link; one that is already gone is fine.
  [[nodiscard]] std::expected<void, int> remove_tree(std::string_view name) const;

 private:
  explicit DirFd(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] std::expected<int, int> open_own_file(std::string_view name) const;
  int fd_ = -1;
};

// Opens the directory `relative` below `root` one component at a time,
// following no link (ELOOP); `relative` must not hold "..".
[[nodiscard]] std::expected<DirFd, int> open_dir_beneath(const DirFd& root,
                                                         const std::filesystem::path& relative);

// Reads `file` as DirFd::read_own_file does when it lies below `root` (every
// directory from `root` down opened without following a link); a file
// elsewhere is read when it is a regular file. Compared lexically: both paths
// as given, without "." or "..".
[[nodiscard]] std::expected<std::string, int> read_file_beneath(const std::filesystem::path& root,
                                                                const std::filesystem::path& file);

// A short text for the errno values above, for logs and messages: "is a
// symbolic link", "is not a regular file", "belongs to another user or has
// another name", else the system's text.
[[nodiscard]] std::string describe_entry_error(int err);

}  // namespace ostrel::core
