/*
 * Wraps POSIX file calls and reports failures as errno numbers or as errors with a message.
 * OutputFile replaces a file in one step: create opens a temporary file beside the target, write
 * gathers bytes in a buffer, finish flushes, syncs and closes, and commit renames the temporary
 * file over the target. The calls must come in that order. The first write error is remembered and
 * reported by finish, so callers of write have nothing to check.
 */
#include "ostrel/core/fs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace ostrel::core {

namespace stdfs = std::filesystem;

// Joins without normalising, so `..` stays in the result. If the working directory can't be read,
// the path comes back still relative.
stdfs::path make_absolute(const stdfs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  if (ec) return path;
  return cwd / path;
}

// stat follows symbolic links, so a link that leads nowhere counts as missing, as does a path that
// can't be examined.
bool exists(const stdfs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Accepts an existing path of whatever kind; create_dir_all is the variant that insists on a
// directory.
Status ensure_dir(const stdfs::path& dir, std::string_view what) {
  if (ostrel::core::exists(dir)) return {};
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // Another caller may have created it meanwhile, which is not an error.
  if (ec && !stdfs::is_directory(dir)) {
    return fail(std::string(what) + dir.string(), os_error(ec));
  }
  return {};
}

Status create_dir_all(const stdfs::path& dir, std::string_view what) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (stdfs::is_directory(dir)) return {};
  // Without an error code the path exists but isn't a directory, so the failure needs a code of
  // its own.
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return fail(std::string(what) + dir.string(), os_error(ec));
}

// Truncates the target in place, so a failure midway leaves it partly written; OutputFile avoids
// that. The mode applies only when the file is created, and the umask reduces it.
Status write_file(const stdfs::path& path, std::string_view bytes, unsigned mode) {
  const auto failure = [&](int err) {
    return fail("failed to write file: " + path.string(), os_error(err));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(errno);
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return failure(written.error());
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return failure(errno);
  return {};
}

Result<std::string> read_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  const auto read = read_to_end(fd, out);
  ::close(fd);
  if (!read) return fail(os_error(read.error()));
  return out;
}

std::expected<void, int> create_dirs(const stdfs::path& dir,
                                     const std::function<unsigned(const stdfs::path&)>& mode) {
  if (ostrel::core::exists(dir)) return {};
  const stdfs::path parent = dir.parent_path();
  // The root directory is its own parent, so the second test ends the recursion there. Parents are
  // made first: with /a present, /a/b/c makes b, then c, and asks `mode` about those two alone.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_dirs(parent, mode); !made) return made;
  }
  const unsigned bits = mode(dir);
  if (::mkdir(dir.c_str(), bits) != 0) {
    const int err = errno;
    // EEXIST is fine when another caller made the directory meanwhile, but
    // not for a symbolic link that leads nowhere.
    if (err != EEXIST || !ostrel::core::exists(dir)) return std::unexpected(err);
    return {};
  }
  // The mode exactly, whatever the umask took away or let through.
  if (::chmod(dir.c_str(), bits) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view bytes) noexcept {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        pollfd ready{fd, POLLOUT, 0};
        // A non-blocking descriptor that is full gets up to one second to drain before each retry.
        // On a timeout the original EAGAIN is returned, with part of the bytes possibly written.
        if (::poll(&ready, 1, 1000) > 0) continue;
      }
      return std::unexpected(err);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Retries short reads until the buffer is full, so a result smaller than the buffer means the
// input ended.
std::expected<std::size_t, int> read_full(int fd, std::span<char> buffer) noexcept {
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return size;
}

// On success the caller owns the returned descriptor and must close it.
Result<int> open_private_file(const stdfs::path& path, std::string_view what) {
  const auto read_failure = [&](int err) {
    return failed_precondition(fmt::format("failed to read {}: {}", what, path.string()),
                               os_error(err));
  };
  const auto unprotected = [&](std::string reason) {
    return failed_precondition(fmt::format("unprotected {}: {}", what, path.string()),
                               Error(std::move(reason)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno);
  struct stat st {};
  // Examines the open descriptor, not the path, so the file checked is the one that will be read
  // even if the path is replaced meanwhile. errno is saved first because close may change it.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return read_failure(err);
  }
  // Mode 0640 has the group read bit 040 and is refused; 0600 passes. This check and the owner
  // check apply to regular files only, so a pipe is accepted as it is.
  if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    return unprotected(
        fmt::format("its permissions {:04o} let group or others access it; run `chmod 600 {}`",
                    st.st_mode & 07777, path.string()));
  }
  if (S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
    ::close(fd);
    return unprotected(fmt::format(
        "it belongs to user {}, not to the service's user {}; run `chown {} {}` as root", st.st_uid,
        ::geteuid(), ::geteuid(), path.string()));
  }
  return fd;
}

// Appends to `out`, which keeps whatever was read before an error.
std::expected<void, int> read_to_end(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// OutputFile

namespace {
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 20;
}  // namespace

Result<OutputFile> OutputFile::create(const stdfs::path& target, std::string failure) {
  if (failure.empty()) failure = "failed to write file: " + target.string();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    // The temporary file sits in the target's directory because rename can't cross file systems.
    // For a target named `data` the name looks like `.data.tmp.1234.0`, from the process id and a
    // counter shared by the whole process.
    const stdfs::path temp =
        target.parent_path() / ("." + target.filename().string() + ".tmp." +
                                std::to_string(::getpid()) + "." + std::to_string(counter++));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return OutputFile(target, temp, std::move(failure), fd);
    // O_EXCL refuses a leftover file of the same name, and the next attempt takes a new counter
    // value. After 101 taken names, or on a different error, it gives up.
    if (errno != EEXIST || attempt >= 100) return fail(std::move(failure), os_error(errno));
  }
}

OutputFile::OutputFile(stdfs::path target, stdfs::path temp, std::string failure, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), failure_(std::move(failure)), fd_(fd) {
  buffer_.reserve(kOutputBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      failure_(std::move(other.failure_)),
      fd_(other.fd_),
      error_(other.error_),
      committed_(other.committed_),
      buffer_(std::move(other.buffer_)),
      written_(other.written_) {
  other.fd_ = -1;
  other.committed_ = true;  // the moved-from object owns nothing to remove
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // Without a successful commit the temporary file is removed and the target stays untouched.
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

Error OutputFile::error(int err) const {
  return Error(failure_, os_error(err));
}

void OutputFile::flush() {
  if (error_ == 0 && fd_ >= 0) {
    const auto written = write_all(
        fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
    if (!written) error_ = written.error();
  }
  // Cleared even after an error, so a failed file doesn't keep collecting data in memory.
  buffer_.clear();
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  if (error_ != 0) return;
  if (buffer_.size() + bytes.size() > kOutputBufferSize) flush();
  // The buffer is empty at this point: had it held even one byte, a piece this large would have
  // triggered the flush above. So assign can't discard pending bytes.
  if (bytes.size() >= kOutputBufferSize) {
    buffer_.assign(bytes.begin(), bytes.end());
    flush();
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Little-endian whatever the machine's byte order: 0x01020304 is written as 04 03 02 01. write_u64
// sends the low half first to match.
void OutputFile::write_u32(std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16),
                             static_cast<std::uint8_t>(v >> 24)};
  write(std::span<const std::uint8_t>(b, 4));
}

void OutputFile::write_u64(std::uint64_t v) {
  write_u32(static_cast<std::uint32_t>(v));
  write_u32(static_cast<std::uint32_t>(v >> 32));
}

Status OutputFile::finish() {
  flush();
  // Syncing before commit's rename keeps a crash from leaving the target name on data that never
  // reached the disk.
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return std::unexpected(error(error_));
  return {};
}

Status OutputFile::commit() {
  // A descriptor still open means finish hasn't run, which is reported as EBADF. An earlier write
  // error also blocks the rename.
  if (fd_ >= 0 || error_ != 0) return std::unexpected(error(error_ ? error_ : EBADF));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(error(errno));
  committed_ = true;
  return {};
}

}  // namespace ostrel::core
