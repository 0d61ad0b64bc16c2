#include "ostrel/core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::fs {

namespace stdfs = std::filesystem;

stdfs::path make_absolute(const stdfs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const stdfs::path cwd = stdfs::current_path(ec);
  if (ec) return path;
  return cwd / path;
}

bool exists(const stdfs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status ensure_dir(const stdfs::path& dir) {
  if (ostrel::fs::exists(dir)) return {};
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // Another caller may have created it meanwhile, which is not an error.
  if (ec && !stdfs::is_directory(dir)) {
    return fail("failed to create directory: " + dir.string(), os_error(ec));
  }
  return {};
}

Status create_dir_all(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (stdfs::is_directory(dir)) return {};
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return fail("failed to create directory: " + dir.string(), os_error(ec));
}

Status write_file(const stdfs::path& path, std::string_view bytes, unsigned mode) {
  const auto failure = [&](int err) {
    return fail("failed to write file: " + path.string(), os_error(err));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return failure(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failure(err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

Result<std::string> read_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace ostrel::fs
