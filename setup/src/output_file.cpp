/*
 * Collects bytes in memory, passes them to a uniquely named temporary file and finally renames
 * that file onto the target. Data flows from the write overloads into one buffer, which flush
 * empties to the descriptor. The first system error is remembered and turns later writes into
 * no-ops, so callers need to check only finish and commit, called in that order. An object
 * destroyed before a successful commit unlinks its temporary file.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace ostrel_setup::detail {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

ostrel::Error write_error(const std::filesystem::path& target, int err) {
  return ostrel::Error("failed to write file: " + target.string(), ostrel::os_error(err));
}

}  // namespace

ostrel::Result<OutputFile> OutputFile::create(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = target;
    // The process id separates concurrent processes and the counter separates files within one
    // process; O_EXCL below catches a leftover file of the same name.
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return OutputFile(target, std::move(temp), fd);
    // Only a name collision is retried, each time with a fresh counter value; any other error ends
    // the loop at once.
    if (errno != EEXIST || attempt >= 100) return std::unexpected(write_error(target, errno));
  }
}

OutputFile::OutputFile(std::filesystem::path target, std::filesystem::path temp, int fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {
  buffer_.reserve(kBufferSize);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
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
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

// Loops because write may accept only part of the data. The buffer is emptied even after a
// failure, since error_ already dooms the file.
void OutputFile::flush() {
  const std::uint8_t* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0 && error_ == 0 && fd_ >= 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void OutputFile::write(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  if (error_ != 0) return;
  if (buffer_.size() + bytes.size() > kBufferSize) flush();
  // The buffer is empty here: with anything pending, a block this large would have exceeded the
  // limit above and forced a flush. So assign discards nothing and byte order is kept.
  if (bytes.size() >= kBufferSize) {
    buffer_.assign(bytes.begin(), bytes.end());
    flush();
    return;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void OutputFile::write(std::string_view text) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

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

ostrel::Status OutputFile::finish() {
  flush();
  // Syncing before the rename keeps the target name from pointing at data that has not reached the
  // disk.
  if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return std::unexpected(write_error(target_, error_));
  return {};
}

ostrel::Status OutputFile::commit() {
  // An open descriptor means finish has not run, which is reported as EBADF.
  if (fd_ >= 0 || error_ != 0)
    return std::unexpected(write_error(target_, error_ ? error_ : EBADF));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // committed_ stays false, so the destructor still removes the temporary file.
    return std::unexpected(write_error(target_, errno));
  }
  committed_ = true;
  return {};
}

}  // namespace ostrel_setup::detail
