#pragma once
// JSON text: compact for HTTP bodies, pretty-printed for files.

#include <boost/json/value.hpp>
#include <string>

namespace ostrel::json {

// `value` without any white space; object members in insertion order.
[[nodiscard]] std::string to_compact(const boost::json::value& value);

// `value` pretty-printed: two-space indentation, each member and each array
// element on its own line, ": " after a member name, "[]" and "{}" for empty
// containers, and no newline after the last line.
[[nodiscard]] std::string to_pretty(const boost::json::value& value);

}  // namespace ostrel::json
