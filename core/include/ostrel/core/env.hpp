#pragma once
// Environment look-ups, passed in so that tests can give their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// Looks up an environment variable; nullopt when it is absent. Values that are
// not valid UTF-8 count as absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment as an EnvLookup.
[[nodiscard]] EnvLookup process_env();

}  // namespace ostrel::core
