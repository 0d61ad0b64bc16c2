#pragma once
// Version-4 UUIDs: job identifiers.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A fresh random version-4 UUID from the operating system's CSPRNG.
  [[nodiscard]] static Uuid random_v4();
  // Accepts the usual textual forms: hyphenated (36 characters), simple (32
  // hexadecimal digits), braced ("{...}") and URN ("urn:uuid:..."), in either
  // case. The error describes what is wrong.
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);
  // The 36-character hyphenated lower-case form.
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace ostrel

template <>
struct std::hash<ostrel::Uuid> {
  std::size_t operator()(const ostrel::Uuid& id) const noexcept {
    // Random UUIDs: eight of their bytes are already a good hash.
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes[static_cast<std::size_t>(8 + i)];
    return h;
  }
};
