#include "ostrel/core/wipe.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Every byte of the string's buffer, its capacity and terminator included.
// The buffer is still the string's own, so reading it is well defined.
bool buffer_is_zero(const std::string& s) {
  const char* data = s.data();
  for (std::size_t i = 0; i <= s.capacity(); ++i) {
    if (data[i] != '\0') return false;
  }
  return true;
}

TEST(Wipe, OverwritesTheWholeBufferAndKeepsIt) {
  // A heap buffer whose capacity is larger than its size (bytes past the end
  // were written before), and a short one kept inside the string object.
  std::string heap(300, 's');
  heap.resize(20);
  std::string inside = "eyJ";
  for (std::string* s : {&heap, &inside}) {
    const char* before = s->data();
    const std::size_t capacity = s->capacity();
    ASSERT_FALSE(buffer_is_zero(*s));
    ostrel::core::wipe(*s);
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(s->data(), before);
    EXPECT_EQ(s->capacity(), capacity);
    EXPECT_TRUE(buffer_is_zero(*s));
  }
}

// The list overload wipes each string (the overload above) and then frees
// them: what can be checked without reading freed memory is the empty list.
TEST(Wipe, ListsAreEmptied) {
  std::vector<std::string> limbs = {std::string(100, '7'), "12", std::string(40, '9')};
  ostrel::core::wipe(limbs);
  EXPECT_TRUE(limbs.empty());
}

TEST(Wipe, BytesAreZeroedAndAnEmptyRangeIsFine) {
  unsigned char key[32];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i + 1);
  ostrel::core::wipe_bytes(key, 16);
  for (unsigned i = 0; i < sizeof key; ++i) EXPECT_EQ(key[i], i < 16 ? 0 : i + 1) << i;
  ostrel::core::wipe_bytes(nullptr, 0);
}

TEST(Wipe, ScopeExitRunsOnEveryWayOut) {
  std::string token(64, 't');
  {
    const auto wiped = ostrel::core::on_scope_exit([&] { ostrel::core::wipe(token); });
    EXPECT_EQ(token.size(), 64u);
  }
  EXPECT_TRUE(token.empty());
  EXPECT_TRUE(buffer_is_zero(token));

  std::string thrown(64, 'u');
  try {
    const auto wiped = ostrel::core::on_scope_exit([&] { ostrel::core::wipe(thrown); });
    throw std::runtime_error("failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(buffer_is_zero(thrown));
}

}  // namespace
