#pragma once
// The schedule of the bucket-method MSM's straight-into-bucket additions,
// shared by the portable code (msm.cpp) and the 8-lane kernel (msm_ifma.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ostrel::bn254::detail {

// Feeds terms 0 … count−1 into rounds of at most `capacity` additions, each
// round holding at most one term per bucket so that its additions can share
// one inversion. stage(j, n) puts term j into the round (n its size so far,
// to increase) or adds it at once, and returns false when the term's bucket
// is already in the round; such a term waits in `deferred` (room for count
// indices) and goes first into the next round. flush(n) adds the round's n
// terms. prefetch(j) is called `ahead` terms before term j is staged.
template <class Prefetch, class Stage, class Flush>
void run_bucket_rounds(std::size_t count, std::size_t capacity, std::uint32_t* deferred,
                       std::size_t ahead, Prefetch&& prefetch, Stage&& stage, Flush&& flush) {
  for (std::size_t j = 0; j < std::min(count, ahead); ++j) prefetch(j);
  std::size_t next = 0;
  std::size_t waiting = 0;
  while (next < count || waiting > 0) {
    std::size_t n = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting; ++i) {
      const std::uint32_t j = deferred[i];
      if (n == capacity || !stage(j, n)) deferred[kept++] = j;
    }
    waiting = kept;
    for (; next < count && n < capacity; ++next) {
      if (next + ahead < count) prefetch(next + ahead);
      if (!stage(next, n)) deferred[waiting++] = static_cast<std::uint32_t>(next);
    }
    if (n != 0) flush(n);
  }
}

}  // namespace ostrel::bn254::detail
