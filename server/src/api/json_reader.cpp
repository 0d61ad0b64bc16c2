#include "ostrel/server/api/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel_server::api::json_reader {

namespace {

// Request bodies and token segments share one nesting limit.
constexpr int kDepthLimit = static_cast<int>(ostrel::json::kMaxDepth);

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Node, SyntaxError> parse_document() {
    skip_ws();
    Node node;
    if (!parse_value(node, 0)) return std::unexpected(SyntaxError{error_});
    return node;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Advances one byte, keeping line and column.
  void bump() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  Position here() const { return {line_, column_}; }

  bool fail(std::string_view what) {
    error_ = fmt::format("{} at line {} column {}", what, line_, column_);
    return false;
  }
  // Errors about the byte under the cursor are positioned on it.
  bool fail_here(std::string_view what) {
    if (!at_end()) bump();
    return fail(what);
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
      bump();
  }

  bool parse_value(Node& node, int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return parse_literal("null", node, Node::Kind::null, false);
      case 't':
        return parse_literal("true", node, Node::Kind::boolean, true);
      case 'f':
        return parse_literal("false", node, Node::Kind::boolean, false);
      case '"':
        node.kind = Node::Kind::string;
        if (!parse_string(node.text)) return false;
        node.end = here();
        return true;
      case '[':
        return parse_array(node, depth + 1);
      case '{':
        return parse_object(node, depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number(node);
        return fail_here("expected value");
    }
  }

  bool parse_literal(std::string_view word, Node& node, Node::Kind kind, bool value) {
    for (const char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) return fail_here("expected ident");
      bump();
    }
    node.kind = kind;
    node.boolean = value;
    node.end = here();
    return true;
  }

  bool parse_number(Node& node) {
    const std::size_t start = pos_;
    bool negative = false;
    bool is_float = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (at_end()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end()) return fail("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) return fail_here("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') bump();
    }
    node.text = std::string(text_.substr(start, pos_ - start));
    node.end = here();
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
        if (r.ec == std::errc() && r.ptr == node.text.data() + node.text.size()) {
          node.kind = v == 0 ? Node::Kind::unsigned_int : Node::Kind::negative_int;
          node.negative_int = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(node.text.data(), node.text.data() + node.text.size(), v);
        if (r.ec == std::errc() && r.ptr == node.text.data() + node.text.size()) {
          node.kind = Node::Kind::unsigned_int;
          node.unsigned_int = v;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floating point.
    node.kind = Node::Kind::floating;
    node.floating = std::strtod(node.text.c_str(), nullptr);
    if (!std::isfinite(node.floating)) return fail("number out of range");
    return true;
  }

  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = peek();
      int v;
      if (c >= '0' && c <= '9') {
        v = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
      } else {
        return fail_here("invalid escape");
      }
      bump();
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool parse_string(std::string& out) {
    bump();  // opening quote
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        bump();
        return true;
      }
      if (c < 0x20)
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        bump();
        if (at_end()) return fail("EOF while parsing a string");
        const char e = peek();
        bump();
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t cp;
            if (!parse_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || peek() != '\\') return fail("unexpected end of hex escape");
              bump();
              if (at_end() || peek() != 'u') return fail_here("unexpected end of hex escape");
              bump();
              std::uint32_t low;
              if (!parse_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            ostrel::text::append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      // A run of plain bytes; it must be valid UTF-8.
      const std::size_t start = pos_;
      while (!at_end()) {
        const auto b = static_cast<unsigned char>(peek());
        if (b == '"' || b == '\\' || b < 0x20) break;
        bump();
      }
      const std::string_view run = text_.substr(start, pos_ - start);
      if (!ostrel::text::is_utf8(run)) return fail("invalid unicode code point");
      out.append(run);
    }
  }

  bool parse_array(Node& node, int depth) {
    if (depth > kDepthLimit) return fail_here("recursion limit exceeded");
    node.kind = Node::Kind::array;
    bump();
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      bump();
      node.end = here();
      return true;
    }
    while (true) {
      Node element;
      if (!parse_value(element, depth)) return false;
      node.elements.push_back(std::move(element));
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        bump();
        skip_ws();
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        bump();
        node.end = here();
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool parse_object(Node& node, int depth) {
    if (depth > kDepthLimit) return fail_here("recursion limit exceeded");
    node.kind = Node::Kind::object;
    bump();
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      bump();
      node.end = here();
      return true;
    }
    while (true) {
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      bump();
      skip_ws();
      Node value;
      if (!parse_value(value, depth)) return false;
      node.members.emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        bump();
        skip_ws();
        if (!at_end() && peek() == '}') return fail_here("trailing comma");
        continue;
      }
      if (peek() == '}') {
        bump();
        node.end = here();
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::string error_;
};

TypeError invalid_type(const Node& node, std::string path, std::string_view expected) {
  return TypeError{std::move(path),
                   fmt::format("invalid type: {}, expected {}", unexpected(node), expected),
                   node.end};
}

}  // namespace

std::expected<Node, SyntaxError> parse(std::string_view text) {
  return Parser(text).parse_document();
}

std::string TypeError::describe() const {
  const std::string located = fmt::format("{} at line {} column {}", message, at.line, at.column);
  return path.empty() ? located : path + ": " + located;
}

std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::unsigned_int:
      return fmt::format("integer `{}`", node.unsigned_int);
    case Node::Kind::negative_int:
      return fmt::format("integer `{}`", node.negative_int);
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", node.floating);
    case Node::Kind::string:
      return "string " + ostrel::text::debug_quoted(node.text);
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

std::expected<std::string, TypeError> read_string(const Node& node, std::string path) {
  if (node.kind != Node::Kind::string)
    return std::unexpected(invalid_type(node, std::move(path), "a string"));
  return node.text;
}

std::expected<std::uint64_t, TypeError> read_u64(const Node& node, std::string path) {
  if (node.kind == Node::Kind::unsigned_int) return node.unsigned_int;
  if (node.kind == Node::Kind::negative_int) {
    return std::unexpected(TypeError{
        std::move(path),
        fmt::format("invalid value: integer `{}`, expected u64", node.negative_int), node.end});
  }
  return std::unexpected(invalid_type(node, std::move(path), "u64"));
}

std::expected<std::vector<std::uint64_t>, TypeError> read_u64_array(const Node& node,
                                                                    std::string path) {
  if (node.kind != Node::Kind::array)
    return std::unexpected(invalid_type(node, std::move(path), "a sequence"));
  std::vector<std::uint64_t> out;
  out.reserve(node.elements.size());
  for (std::size_t i = 0; i < node.elements.size(); ++i) {
    auto v = read_u64(node.elements[i], fmt::format("{}[{}]", path, i));
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

std::expected<void, TypeError> visit_fields(const Node& node, std::string_view struct_name,
                                            std::initializer_list<std::string_view> fields,
                                            const FieldVisitor& visit) {
  if (node.kind != Node::Kind::object) {
    return std::unexpected(invalid_type(node, "", fmt::format("struct {}", struct_name)));
  }
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : node.members) {
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
      return std::unexpected(TypeError{"", fmt::format("duplicate field `{}`", name), value.end});
    }
    seen.push_back(name);
    if (auto error = visit(name, value)) return std::unexpected(std::move(*error));
  }
  return {};
}

TypeError missing_field(const Node& object, std::string_view name) {
  return TypeError{"", fmt::format("missing field `{}`", name), object.end};
}

}  // namespace ostrel_server::api::json_reader
