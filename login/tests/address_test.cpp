/*
 * Tests derive_address, which hashes a 32-byte account, a subject fitted to 64 bytes and an 8-byte
 * salt. Known digests pin the layout, and the other tests vary one part at a time and compare hex
 * texts or error messages.
 */
#include "ostrel/login/address.hpp"

#include <gtest/gtest.h>

#include "ostrel/login/login.hpp"

namespace {

using ostrel::login::Bytes;
using ostrel::login::derive_address;
using ostrel::login::to_hex;

const Bytes kAccount(32, 0xFF);
const Bytes kSalt(8, 0x00);

std::string address_hex(const Bytes& account, std::string_view subject, const Bytes& salt) {
  const auto got = derive_address(account, subject, salt);
  // An error becomes text, so a failed comparison shows its message instead of ending the test.
  if (!got) return "error: " + got.error().message();
  return to_hex(*got);
}

TEST(DeriveAddress, KnownAnswers) {
  // Digests computed independently (Python hashlib) over the 104-byte input.
  EXPECT_EQ(address_hex(kAccount, "", kSalt),
            "ee47fb6c968bac436c6e2f61746ce888fde4f8575c136d6ffcb0e21758a98f63");
  EXPECT_EQ(address_hex(Bytes(32, 0x11), "abc", Bytes{1, 2, 3, 4, 5, 6, 7, 8}),
            "9f004b1c1c34820553fa0c52e291b4dd9a9a74bfff1e40cf2fc20efba58e8b73");
}

TEST(DeriveAddress, SubjectIsFittedTo64Bytes) {
  const std::string s64(64, '7');
  struct Case {
    std::string a, b;
    bool same;
  };
  // Short subjects are filled with zero bytes and long ones cut at 64, so "abc" plus 10 zeros (13
  // bytes) hashes like "abc", and s64 + "a" like s64 + "bcdef".
  const Case cases[] = {
      {"", std::string(64, '\0'), true},
      {"abc", std::string("abc") + std::string(61, '\0'), true},
      {"abc", std::string("abc") + std::string(10, '\0'), true},
      {s64, s64 + "x", true},
      {s64 + "a", s64 + "bcdef", true},
      {s64, std::string(63, '7'), false},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_hex(kAccount, c.a, kSalt) == address_hex(kAccount, c.b, kSalt), c.same)
        << c.a.size() << " vs " << c.b.size();
  }
}

TEST(DeriveAddress, EveryBitOfSaltAndAccountMatters) {
  const std::string base = address_hex(kAccount, "sub", kSalt);
  for (std::size_t bit = 0; bit < 64; ++bit) {
    Bytes salt = kSalt;
    salt[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(address_hex(kAccount, "sub", salt), base) << bit;
  }
  // Steps of 7 bits still touch all 32 bytes and, as 7 and 8 share no factor, all eight bit
  // positions, with 37 hashes instead of 256.
  for (std::size_t bit = 0; bit < 256; bit += 7) {
    Bytes account = kAccount;
    account[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_NE(address_hex(account, "sub", kSalt), base) << bit;
  }
}

TEST(DeriveAddress, LengthErrors) {
  struct Case {
    std::size_t account, salt;
    const char* message;
  };
  // The rows {31, 7} and {33, 0} have both lengths wrong and expect the account's message, which
  // fixes the order of the two checks.
  const Case cases[] = {
      {31, 8, "authority_account must be 32 bytes"}, {31, 7, "authority_account must be 32 bytes"},
      {33, 0, "authority_account must be 32 bytes"}, {32, 7, "address_salt must be 8 bytes"},
      {32, 9, "address_salt must be 8 bytes"},
  };
  for (const Case& c : cases) {
    const auto got = derive_address(Bytes(c.account, 1), "s", Bytes(c.salt, 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
