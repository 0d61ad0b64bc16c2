// Secret<T>: the value is wiped whichever way its holder's scope ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/bn254/random.hpp"

namespace {

using ostrel::bn254::Fr;
using ostrel::bn254::Secret;

using Storage = std::array<unsigned char, sizeof(Secret<Fr>)>;

// Reads the bytes as they are in memory. The holder's lifetime has ended when
// this runs; the barrier makes the compiler read the storage again instead of
// reasoning about an object that no longer exists.
template <std::size_t N>
bool all_zero(const std::array<unsigned char, N>& bytes) {
  asm volatile("" : : "r"(bytes.data()) : "memory");
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// Ends the holder's lifetime (its destructor) without freeing the storage,
// which the test owns so that it can read the bytes afterwards.
struct EndLifetime {
  void operator()(Secret<Fr>* p) const noexcept { std::destroy_at(p); }
};
using Held = std::unique_ptr<Secret<Fr>, EndLifetime>;

Held hold(Storage& storage, const Fr& value) {
  return Held(std::construct_at(reinterpret_cast<Secret<Fr>*>(storage.data()), value));
}

enum class Exit { kEarlyReturn, kException, kEnd };

// Uses a secret and leaves the way `exit` says.
std::expected<Fr, std::string> use_secret(Storage& storage, Exit exit, bool* seen_value) {
  const Held secret = hold(storage, Fr::from_u64(0x1234567890abcdefu));
  *seen_value = !all_zero(storage);
  if (exit == Exit::kEarlyReturn) return std::unexpected("the random source failed");
  if (exit == Exit::kException) throw std::runtime_error("out of memory");
  return **secret * **secret;
}

TEST(Secret, WipedOnEveryWayOut) {
  for (const Exit exit : {Exit::kEarlyReturn, Exit::kException, Exit::kEnd}) {
    alignas(Secret<Fr>) Storage storage{};
    bool seen_value = false;
    try {
      const auto result = use_secret(storage, exit, &seen_value);
      EXPECT_EQ(result.has_value(), exit == Exit::kEnd);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(exit, Exit::kException);
    }
    EXPECT_TRUE(seen_value) << static_cast<int>(exit);
    EXPECT_TRUE(all_zero(storage)) << static_cast<int>(exit);
  }
}

// Without the holder the same bytes stay: the test above can fail.
TEST(Secret, PlainValuesKeepTheirBytes) {
  alignas(Fr) std::array<unsigned char, sizeof(Fr)> storage{};
  Fr* plain = std::construct_at(reinterpret_cast<Fr*>(storage.data()), Fr::from_u64(42));
  ASSERT_FALSE(all_zero(storage));
  std::destroy_at(plain);
  EXPECT_FALSE(all_zero(storage));
}

TEST(Secret, MoveWipesTheSourceAndKeepsTheValue) {
  Secret<Fr> a(Fr::from_u64(7));
  Secret<Fr> b(std::move(a));
  EXPECT_TRUE(a->is_zero());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(*b, Fr::from_u64(7));
  Secret<Fr> c;
  EXPECT_TRUE(c->is_zero());
  c = std::move(b);
  EXPECT_TRUE(b->is_zero());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*c, Fr::from_u64(7));
  c.wipe();
  EXPECT_TRUE(c->is_zero());
}

struct Pair {
  Fr x, y;
};

TEST(Secret, HoldsStructsOfScalars) {
  Secret<Pair> p(Pair{Fr::from_u64(3), Fr::from_u64(5)});
  EXPECT_EQ(p->x * p->y, Fr::from_u64(15));
  p.wipe();
  EXPECT_TRUE(p->x.is_zero() && p->y.is_zero());
}

}  // namespace
