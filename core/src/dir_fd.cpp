/*
 * Works on directory entries through open directory descriptors, so that each step looks up one
 * name in a directory already held, not a whole path that could change in between. Opening a root
 * gives the first descriptor; child directories, files and removals are then reached from it with
 * the *at calls, which refuse symbolic links or act on the link itself. Results carry an errno
 * value or kForeignEntry in the same int, and describe_entry_error turns either into text.
 * Descriptors of directories close with their DirFd, while a file descriptor handed out by
 * open_own_file belongs to its caller.
 */
#include "ostrel/core/dir_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "ostrel/core/fs.hpp"

namespace ostrel::core {

namespace stdfs = std::filesystem;

namespace {

// The name as a C string; names are single path components.
std::string c_name(std::string_view name) {
  return std::string(name);
}

// A directory opened without following a link. The system answers ENOTDIR
// for a link as for a file; a link is told apart as ELOOP.
int open_dir_at(int dir, const std::string& name) {
  // O_NOFOLLOW covers only the last component, which is enough because callers pass a single name.
  // On failure the result is negative and the reason is left in errno, so callers must read errno
  // before any other call.
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      // fstatat may have overwritten errno, so the original answer is put back.
      errno = ENOTDIR;
    }
  }
  return fd;
}

// The contents of a regular file open at `fd` (closed here).
std::expected<std::string, int> read_and_close(int fd) {
  std::string out;
  // The error is held in `read` before the close, which may change errno.
  const auto read = read_to_end(fd, out);
  ::close(fd);
  if (!read) return std::unexpected(read.error());
  return out;
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first; the source is left at -1, so its destructor
    // closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Unlike open_dir, this follows symbolic links anywhere in `path`: the caller chooses the root,
// and the strict lookups start below it.
std::expected<DirFd, int> DirFd::open(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return DirFd(fd);
}

std::expected<DirFd, int> DirFd::open_dir(std::string_view name) const {
  const int fd = open_dir_at(fd_, c_name(name));
  if (fd < 0) return std::unexpected(errno);
  return DirFd(fd);
}

std::expected<DirFd, int> DirFd::make_private_dir(std::string_view name, unsigned mode) const {
  const std::string n = c_name(name);
  // EEXIST is not a failure here: the existing entry is opened and checked below. A link or a file
  // under that name fails in open_dir_at.
  const bool made = ::mkdirat(fd_, n.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return std::unexpected(errno);
  const int fd = open_dir_at(fd_, n);
  if (fd < 0) return std::unexpected(errno);
  DirFd dir(fd);
  if (made) {
    // The mode exactly, whatever the umask took away.
    if (::fchmod(fd, mode) != 0) return std::unexpected(errno);
    return dir;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // An existing directory keeps its mode but must belong to the effective user and be writable by
  // nobody else: 0755 passes, 0775 gives kForeignEntry.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(kForeignEntry);
  }
  return dir;
}

// O_EXCL makes any existing entry, even a dangling link, fail with EEXIST. A failure after the
// open leaves the new entry in place, so a second attempt under the same name also gets EEXIST.
std::expected<void, int> DirFd::create_file(std::string_view name, std::string_view bytes,
                                            unsigned mode) const {
  const std::string n = c_name(name);
  const int fd =
      ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return std::unexpected(written.error());
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<int, int> DirFd::open_own_file(std::string_view name) const {
  const std::string n = c_name(name);
  // O_NONBLOCK: a FIFO put there must not hold the reader; it is refused below.
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int err = 0;
  // The checks run on the opened descriptor, so they hold for the file that is read. The type
  // comes before the link count, so a directory gives EINVAL and not kForeignEntry. A link count
  // other than 1 means that the file is also reachable under another name, or no longer has one.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    err = kForeignEntry;
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

std::expected<std::string, int> DirFd::read_own_file(std::string_view name) const {
  const auto fd = open_own_file(name);
  if (!fd) return std::unexpected(fd.error());
  return read_and_close(*fd);
}

std::expected<void, int> DirFd::check_own_file(std::string_view name) const {
  const auto fd = open_own_file(name);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return {};
}

std::expected<EntryKind, int> DirFd::kind(std::string_view name) const {
  struct stat st {};
  if (::fstatat(fd_, c_name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing entry is an answer, not an error; remove_tree relies on this.
    if (errno == ENOENT) return EntryKind::kMissing;
    return std::unexpected(errno);
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

std::expected<void, int> DirFd::remove(std::string_view name) const {
  if (::unlinkat(fd_, c_name(name).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(errno);
  }
  return {};
}

// Deletes depth first and treats entries that vanish meanwhile as removed. A link is unlinked,
// never entered. Each level of nesting keeps one directory descriptor open during the recursion.
std::expected<void, int> DirFd::remove_tree(std::string_view name) const {
  const auto what = kind(name);
  if (!what) return std::unexpected(what.error());
  if (*what == EntryKind::kMissing) return {};
  if (*what != EntryKind::kDirectory) return remove(name);
  {
    auto dir = open_dir(name);
    if (!dir) {
      if (dir.error() == ENOENT) return {};
      return std::unexpected(dir.error());
    }
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and `dir`
    // stays open for removing the children.
    const int listing = ::dup(dir->get());
    if (listing < 0) return std::unexpected(errno);
    DIR* stream = ::fdopendir(listing);
    if (stream == nullptr) {
      const int err = errno;
      ::close(listing);
      return std::unexpected(err);
    }
    // Names are collected before anything is deleted, because removing entries during a readdir
    // loop can disturb the listing.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    const int list_error = errno;
    ::closedir(stream);
    if (list_error != 0) return std::unexpected(list_error);
    for (const std::string& child : names) {
      if (auto removed = dir->remove_tree(child); !removed) return removed;
    }
  }
  if (::unlinkat(fd_, c_name(name).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<DirFd, int> open_dir_beneath(const DirFd& root, const stdfs::path& relative) {
  // Opening "." yields a separate descriptor, so `root` stays usable and an empty `relative`
  // returns the root directory itself.
  auto current = root.open_dir(".");
  for (const stdfs::path& part : relative) {
    if (!current) break;
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    // ".." would climb out of the root and "/" would restart at the top, so both end the walk.
    // "a/./b" simply opens a, then b.
    if (name == ".." || name == "/") return std::unexpected(EINVAL);
    current = current->open_dir(name);
  }
  return current;
}

std::expected<std::string, int> read_file_beneath(const stdfs::path& root,
                                                  const stdfs::path& file) {
  // The comparison is purely textual. With root /srv/data, /srv/data/x/y.txt gives x/y.txt: x is
  // walked without following links and y.txt must pass open_own_file. /srv/other.txt gives
  // ../other.txt and takes the plain open, which follows links and checks only for a regular file.
  const stdfs::path relative = file.lexically_relative(root);
  const bool beneath = !root.empty() && !relative.empty() && relative.native() != "." &&
                       *relative.begin() != ".." && relative.has_filename();
  if (!beneath) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (err != 0) {
      ::close(fd);
      return std::unexpected(err);
    }
    return read_and_close(fd);
  }
  auto top = DirFd::open(root);
  if (!top) return std::unexpected(top.error());
  auto dir = open_dir_beneath(*top, relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return dir->read_own_file(relative.filename().native());
}

// The texts are predicates, to be put after the name of the entry; other values get the system's
// message.
std::string describe_entry_error(int err) {
  switch (err) {
    case ELOOP:
      return "is a symbolic link";
    case EINVAL:
      return "is not a regular file";
    case kForeignEntry:
      return "belongs to another user or has another name";
    default:
      return std::error_code(err, std::system_category()).message();
  }
}

}  // namespace ostrel::core
