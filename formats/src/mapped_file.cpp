/*
 * Maps a regular file read-only into the address space and owns that mapping until the object is
 * destroyed or assigned over. open checks the file and closes the descriptor before it returns;
 * the moves null their source, so a mapping is unmapped once. prefetch and release turn a byte
 * range into page bounds through pages and hand them to madvise, whose failures are ignored
 * because the bytes read the same either way.
 */
#include "ostrel/formats/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel::formats {

ostrel::Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ostrel::fail("failed to open " + path.string(), ostrel::os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so the fstat error is saved first.
    const int err = errno;
    ::close(fd);
    return ostrel::fail("failed to open " + path.string(), ostrel::os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ostrel::fail(path.string() + " is not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes an object without a mapping.
  if (size == 0) {
    ::close(fd);
    return MappedFile();
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);  // the mapping keeps the file
  if (p == MAP_FAILED) return ostrel::fail("failed to map " + path.string(), ostrel::os_error(err));
  return MappedFile(static_cast<const std::uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the pages and then keep the pointer to them.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

namespace {

// The page-aligned part of `range`: inward (whole pages only) or outward.
std::pair<std::uintptr_t, std::size_t> pages(std::span<const std::uint8_t> range, bool inward) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(range.data());
  auto end = begin + range.size();
  // With 4096-byte pages, bytes 5000 to 13000 give 8192 to 12288 inward and 4096 to 16384 outward.
  if (inward) {
    begin = (begin + page - 1) / page * page;
    end = end / page * page;
  } else {
    begin = begin / page * page;
    end = (end + page - 1) / page * page;
  }
  // Inward rounding can put the end before the beginning: bytes 100 to 200 give 4096 and 0.
  if (end <= begin) return {0, 0};
  return {begin, end - begin};
}

}  // namespace

void MappedFile::prefetch(std::span<const std::uint8_t> range) const noexcept {
  const auto [begin, length] = pages(range, false);
  if (length == 0) return;
    // Map the pages in one call (Linux 5.14 and later): far cheaper than a page
    // fault for every 64 KiB on first touch. Older systems just read ahead.
#ifdef MADV_POPULATE_READ
  if (::madvise(reinterpret_cast<void*>(begin), length, MADV_POPULATE_READ) == 0) return;
#endif
  ::madvise(reinterpret_cast<void*>(begin), length, MADV_WILLNEED);
}

void MappedFile::prefer_large_pages() const noexcept {
  if (data_ != nullptr) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_HUGEPAGE);
}

void MappedFile::release(std::span<const std::uint8_t> range) const noexcept {
  const auto [begin, length] = pages(range, true);
  // Rounding inward spares pages shared with neighbouring data; a dropped page is read from the
  // file again on its next access.
  if (length != 0) ::madvise(reinterpret_cast<void*>(begin), length, MADV_DONTNEED);
}

}  // namespace ostrel::formats
