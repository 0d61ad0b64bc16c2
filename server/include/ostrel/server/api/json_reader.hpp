#pragma once
// Strict reading of JSON request bodies into typed payloads, with
// descriptions that name the member path and the position of the fault.
//
// Reading is done in two steps. `parse` checks the whole body's syntax up to
// the end of its first complete JSON value (what follows is not examined)
// without building anything, so a syntax error anywhere is reported before
// any mismatch with the payload type. The payload reader then walks the
// checked text through `Value` views and converts only the members it needs,
// straight into the payload's own types: reading a body costs little more
// memory than the values it yields, however many elements or members the
// body holds. Numbers keep their kind (unsigned, negative or floating point)
// and objects are walked member by member in order, duplicates included, so
// that a payload reader can refuse a duplicated field.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::server {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;  // bytes since the start of the line
};

// A syntax error: "expected value at line 1 column 1" and the like.
struct SyntaxError {
  std::string description;
};

class Value;

// Checks the first JSON value of `text` (at most 128 levels of nesting) and
// returns it.
[[nodiscard]] std::expected<Value, SyntaxError> parse(std::string_view text);

// One value of a body that `parse` has checked: a view of its text. The body
// must outlive every Value taken from it. Copies are cheap.
class Value {
 public:
  enum class Kind {
    kNull,
    kBoolean,
    kUnsignedInt,
    kNegativeInt,
    kFloating,
    kString,
    kArray,
    kObject
  };

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The position just after the value in the body.
  [[nodiscard]] Position end() const noexcept;
  // The value as written.
  [[nodiscard]] std::string_view source() const noexcept {
    return document_.substr(begin_, end_ - begin_);
  }

  // Scalars; each is meaningful for its own kind only.
  [[nodiscard]] bool boolean() const noexcept;
  [[nodiscard]] std::uint64_t unsigned_int() const noexcept;
  [[nodiscard]] std::int64_t negative_int() const noexcept;
  // The number's value; fractions, exponents and integers beyond 64 bits.
  [[nodiscard]] double floating() const;
  // The string with its escapes decoded.
  [[nodiscard]] std::string string() const;

  // Arrays: the number of elements, and each element in order until `visit`
  // returns false.
  [[nodiscard]] std::size_t size() const noexcept;
  void for_each_element(const std::function<bool(const Value&)>& visit) const;
  // Objects: each member in order (name decoded) until `visit` returns false.
  void for_each_member(const std::function<bool(std::string_view name, const Value&)>& visit) const;

 private:
  friend std::expected<Value, SyntaxError> parse(std::string_view text);
  Value(std::string_view document, std::size_t begin, std::size_t end) noexcept;

  std::string_view document_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Kind kind_ = Kind::kNull;
};

// A mismatch between a well-formed value and the payload type, with the
// path of the offending member ("ephemeral_pk[3]", "user_rand") and position.
struct TypeError {
  std::string path;
  std::string message;
  Position at;
  // "path: message at line L column C" (no path prefix at the top level).
  [[nodiscard]] std::string describe() const;
};

// How an unexpected value is named in messages: "integer `5`", "string \"x\"",
// "sequence", "map", "null", "boolean `true`", "floating point `1.5`".
[[nodiscard]] std::string unexpected(const Value& value);

// Helpers for payload readers. Each returns the converted value or a TypeError
// whose path is `path`.
[[nodiscard]] std::expected<std::string, TypeError> read_string(const Value& value,
                                                                std::string path);
[[nodiscard]] std::expected<std::uint64_t, TypeError> read_u64(const Value& value,
                                                               std::string path);
// The list is allocated once, at its final size.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, TypeError> read_u64_array(
    const Value& value, std::string path);

// Walks the members of an object in order, handing each member whose name is
// in `fields` to `visit`, and refusing a second occurrence of such a member
// ("duplicate field `x`"). Unknown members are skipped unread. Fails first
// unless `value` is an object ("invalid type: ..., expected struct <name>").
// Missing required fields are checked by the caller afterwards, in
// declaration order, with `missing_field`.
using FieldVisitor =
    std::function<std::optional<TypeError>(std::string_view name, const Value& value)>;
[[nodiscard]] std::expected<void, TypeError> visit_fields(
    const Value& value, std::string_view struct_name,
    std::initializer_list<std::string_view> fields, const FieldVisitor& visit);
// "missing field `name`", positioned at the end of `object`.
[[nodiscard]] TypeError missing_field(const Value& object, std::string_view name);

}  // namespace ostrel::server
