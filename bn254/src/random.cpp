/*
 * Draws a nonzero scalar uniformly by rejection sampling from the kernel's random source, wiping
 * the candidate limbs before it returns or draws again.
 */
#include "ostrel/bn254/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace ostrel::bn254 {

std::expected<Fr, int> random_scalar() noexcept {
  for (;;) {
    Limbs v;
    auto* p = reinterpret_cast<std::uint8_t*>(v.data());
    std::size_t got = 0;
    while (got < sizeof(v)) {
      const ssize_t n = ::getrandom(p + got, sizeof(v) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first because secure_wipe could change errno.
        const int err = errno;
        secure_wipe(v);
        return std::unexpected(err);
      }
      // getrandom may deliver fewer bytes than asked, so the loop resumes at this offset.
      got += static_cast<std::size_t>(n);
    }
    v[3] &= 0x3fffffffffffffffULL;  // r < 2^254: keep 254 bits, then reject values ≥ r
    std::optional<Fr> k = Fr::from_canonical(v);
    secure_wipe(v);
    if (k && !k->is_zero()) {
      const Fr out = *k;
      secure_wipe(*k);
      return out;
    }
    if (k) secure_wipe(*k);
  }
}

}  // namespace ostrel::bn254
