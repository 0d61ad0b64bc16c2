/*
 * Derives an address as the SHA-256 of the account, the subject fitted to 64 bytes and the salt,
 * after refusing a wrong account or salt length.
 */
#include "ostrel/login/address.hpp"

#include <algorithm>

#include "ostrel/core/sha256.hpp"

namespace ostrel::login {

ostrel::Result<Address> derive_address(std::span<const std::uint8_t> authority_account,
                                       std::string_view subject,
                                       std::span<const std::uint8_t> address_salt) {
  if (authority_account.size() != 32)
    return ostrel::invalid_argument("authority_account must be 32 bytes");
  if (address_salt.size() != 8) return ostrel::invalid_argument("address_salt must be 8 bytes");
  // Starts as zeros, so a 21-byte subject is followed by 43 zero bytes; bytes past the 64th are
  // left out.
  std::array<std::uint8_t, 64> fitted{};
  const auto subject_bytes = ostrel::core::as_bytes(subject);
  std::copy_n(subject_bytes.begin(), std::min(subject_bytes.size(), fitted.size()), fitted.begin());
  // Fixed widths give 32 + 64 + 8 = 104 bytes; reordering the parts would change the resulting
  // addresses.
  return ostrel::core::sha256({authority_account, fitted, address_salt});
}

}  // namespace ostrel::login
