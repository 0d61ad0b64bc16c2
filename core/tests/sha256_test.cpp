/*
 * Checks the hex form of SHA-256 against published digests, and the raw form for input given in
 * parts.
 */
#include "ostrel/core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// FIPS 180-2 examples and the empty message.
TEST(Sha256, MatchesPublishedVectors) {
  const struct {
    std::string message;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // A failure names its case by length (0, 3, 56 or 1000000), since printing the last message
    // would flood the log.
    EXPECT_EQ(ostrel::core::sha256_hex(c.message), c.digest) << c.message.size();
  }
}

TEST(Sha256, PartsDigestAsTheirConcatenation) {
  const auto whole = ostrel::core::sha256({ostrel::core::as_bytes("abc")});
  // The empty middle part must add nothing to the hashed stream.
  const auto parts = ostrel::core::sha256(
      {ostrel::core::as_bytes("a"), ostrel::core::as_bytes(""), ostrel::core::as_bytes("bc")});
  EXPECT_EQ(whole, parts);
  // Equality would also hold for two equally wrong digests, so the end bytes are pinned too.
  EXPECT_EQ(whole[0], 0xba);
  EXPECT_EQ(whole[31], 0xad);
}

}  // namespace
