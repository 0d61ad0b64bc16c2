/*
 * Returns a lookup that reads the process environment, treating a variable that isn't valid UTF-8
 * as if it were unset.
 */
#include "ostrel/core/env.hpp"

#include <cstdlib>

#include "ostrel/core/text.hpp"

namespace ostrel::core {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr || !is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace ostrel::core
