#include "ostrel/bn254/buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace ostrel::bn254::detail {

void* map_zeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const bool huge = bytes >= kHugePage;
  // Huge pages need 2 MiB alignment: map a little more and trim both ends.
  const std::size_t mapped = huge ? bytes + kHugePage : bytes;
  // Small arrays are populated in one go: page faults one page at a time cost
  // far more, on virtual machines especially.
  const int populate = huge ? 0 : MAP_POPULATE;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return p;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(p, aligned - start);
  const std::uintptr_t end = start + mapped;
  const std::uintptr_t used_end = aligned + ((bytes + 4095) / 4096) * 4096;
  if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  // The part after the last whole huge page gets small pages: populate it in
  // one go too.
  const std::uintptr_t tail = aligned + bytes / kHugePage * kHugePage;
  if (used_end > tail) {
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(tail), used_end - tail, MADV_POPULATE_WRITE);
#endif
  }
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* p, std::size_t bytes) noexcept {
  if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace ostrel::bn254::detail
