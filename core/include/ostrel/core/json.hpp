#pragma once
// JSON text: compact for HTTP bodies, pretty-printed for files, and JSON
// values read from outside kept with their numbers exactly as written.

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel::core {

// The deepest nesting of arrays and objects accepted in JSON read from
// outside (request bodies, token headers and payloads).
inline constexpr std::size_t kMaxDepth = 128;

// `value` without any white space; object members in insertion order.
[[nodiscard]] std::string to_compact(const boost::json::value& value);

// `value` pretty-printed: `indent` blanks per level (two by default; the
// toolchain's JSON files use one), each member and each array element on its
// own line, ": " after a member name, "[]" and "{}" for empty containers, and
// no newline after the last line.
[[nodiscard]] std::string to_pretty(const boost::json::value& value, std::size_t indent = 2);

// Compact JSON text (as to_compact writes it) pretty-printed in the layout of
// to_pretty. Strings and numbers are copied as they are.
[[nodiscard]] std::string pretty_text(std::string_view compact, std::size_t indent = 2);

// One well-formed JSON value as compact text, every number exactly as it was
// written: 12345678901234567890123 keeps all its digits, 1.5 stays 1.5 and
// 1e400 stays 1e400 (a number value would round, or overflow to a non-JSON
// Infinity). Members keep their order; a name given twice in one object is
// kept once, at its first place, with its last value (as a parsed object
// holds it). Strings are re-escaped as to_compact escapes them.
class ExactJson {
 public:
  // "null".
  ExactJson() = default;
  // Reads one JSON value (nothing but white space after it; at most
  // kMaxDepth levels of nesting). Error: the parser's message.
  [[nodiscard]] static Result<ExactJson> parse(std::string_view text);
  // The compact text of a value built in memory.
  [[nodiscard]] static ExactJson from_value(const boost::json::value& value);

  [[nodiscard]] const std::string& compact() const noexcept { return text_; }

  friend bool operator==(const ExactJson&, const ExactJson&) = default;

  // Overwrites the text's buffer with zeros (it may hold a token's claims)
  // and leaves "null".
  void wipe() noexcept;

 private:
  explicit ExactJson(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

}  // namespace ostrel::core
