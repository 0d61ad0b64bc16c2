#pragma once
// Strict reading of JSON request bodies into typed payloads, with
// descriptions that name the member path and the position of the fault.
//
// The body is parsed up to the end of its first complete JSON value (what
// follows is not examined), numbers keep their kind (unsigned, negative or
// floating point), and objects keep every member in order, duplicates
// included, so that a payload reader can refuse a duplicated field.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel_server::api::json_reader {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

struct Node {
  enum class Kind { null, boolean, unsigned_int, negative_int, floating, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t negative_int = 0;
  double floating = 0;
  std::string text;  // string value (decoded) or the number's source text
  std::vector<Node> elements;
  std::vector<Member> members;
  Position end;  // just after the value
};

// An object member: its name (decoded) and value. Named rather than a
// std::pair so that Node may hold a list of them while still incomplete.
struct Member {
  std::string first;
  Node second;
};

// A syntax error: "expected value at line 1 column 1" and the like.
struct SyntaxError {
  std::string description;
};

// Parses the first JSON value of `text`.
[[nodiscard]] std::expected<Node, SyntaxError> parse(std::string_view text);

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
[[nodiscard]] std::string unexpected(const Node& node);

// Helpers for payload readers. Each returns the converted value or a TypeError
// whose path is `path`.
[[nodiscard]] std::expected<std::string, TypeError> read_string(const Node& node, std::string path);
[[nodiscard]] std::expected<std::uint64_t, TypeError> read_u64(const Node& node, std::string path);
[[nodiscard]] std::expected<std::vector<std::uint64_t>, TypeError> read_u64_array(const Node& node,
                                                                                  std::string path);

// Walks the members of an object in order, handing each member whose name is
// in `fields` to `visit`, and refusing a second occurrence of such a member
// ("duplicate field `x`"). Unknown members are skipped. Fails first unless
// `node` is an object ("invalid type: ..., expected struct <name>"). Missing
// required fields are checked by the caller afterwards, in declaration
// order, with `missing_field`.
using FieldVisitor =
    std::function<std::optional<TypeError>(std::string_view name, const Node& value)>;
[[nodiscard]] std::expected<void, TypeError> visit_fields(
    const Node& node, std::string_view struct_name, std::initializer_list<std::string_view> fields,
    const FieldVisitor& visit);
// "missing field `name`", positioned at the end of `object`.
[[nodiscard]] TypeError missing_field(const Node& object, std::string_view name);

}  // namespace ostrel_server::api::json_reader
