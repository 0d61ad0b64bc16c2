/*
 * Reads JSON in two stages. Parser first checks the syntax of the text without building a tree,
 * and parse() then returns a Value that marks the extent of the root within that text. A Value
 * finds its children by scanning the text again whenever they are visited, and decodes strings and
 * numbers only on request. This scanning does few bounds checks of its own, so it relies on the
 * syntax check having succeeded. The read_ functions and visit_fields turn Values into typed data
 * and report mismatches as a TypeError with path and position.
 */
#include "ostrel/server/api/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::server {

namespace {

// Request bodies and token segments share one nesting limit.
constexpr int kDepthLimit = static_cast<int>(ostrel::core::kMaxDepth);

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The syntax check. It follows the text byte by byte, keeping line and column
// for its messages, and builds nothing: strings are decoded only when a
// caller asks for the text (`read_string`).
class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // Checks the first value; its extent on success.
  std::expected<std::pair<std::size_t, std::size_t>, SyntaxError> check_document() {
    skip_ws();
    // The extent leaves out surrounding white space: for " 12 " it is 1 to 3.
    const std::size_t begin = pos_;
    if (!check_value(0)) return std::unexpected(SyntaxError{error_});
    return std::pair{begin, pos_};
  }

  // Decodes the string that starts at the cursor (checked before).
  std::string decode_string() {
    std::string out;
    parse_string(&out);
    return out;
  }
  // Clears the string but lets it keep its storage, which helps a caller that decodes many names
  // in turn.
  void decode_string_into(std::string& out) {
    out.clear();
    parse_string(&out);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check, so at_end() must be ruled out before each call; the same holds for
  // bump().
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

  // Returns false in every case so that a check can record its message and give up in one
  // statement. The first failure is passed straight up, so its message is not overwritten.
  bool fail(std::string_view what) {
    error_ = fmt::format("{} at line {} column {}", what, line_, column_);
    return false;
  }
  // Errors about the byte under the cursor are positioned on it.
  bool fail_here(std::string_view what) {
    // Stepping over the byte first makes the column count from 1: a bad first byte is reported at
    // column 1. At the end of the text there is no byte to step over.
    if (!at_end()) bump();
    return fail(what);
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r'))
      bump();
  }

  // Dispatches on the first byte, so the caller must have skipped white space. The depth is the
  // number of arrays and objects already open around this value; only those two raise it.
  bool check_value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n':
        return check_literal("null");
      case 't':
        return check_literal("true");
      case 'f':
        return check_literal("false");
      case '"':
        return parse_string(nullptr);
      case '[':
        return check_array(depth + 1);
      case '{':
        return check_object(depth + 1);
      default:
        if (peek() == '-' || is_digit(peek())) return check_number();
        return fail_here("expected value");
    }
  }

  // Text that ends inside the word is reported as an early end, a differing byte as a wrong word.
  // What follows the word is left to the caller, so in "[nullx]" it is the array check that
  // rejects the 'x'.
  bool check_literal(std::string_view word) {
    for (const char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) return fail_here("expected ident");
      bump();
    }
    return true;
  }

  bool check_number() {
    const std::size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') bump();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      bump();
      // A leading zero must be the whole integer part: "0.5" passes and "01" does not.
      if (!at_end() && is_digit(peek())) return fail_here("invalid number");
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && is_digit(peek())) bump();
    } else {
      return fail_here("invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      bump();
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (at_end()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail_here("invalid number");
      while (!at_end() && is_digit(peek())) bump();
    }
    // Integers that fit 64 bits are exact; anything else must be a finite
    // floating-point number.
    const std::string_view number = text_.substr(start, pos_ - start);
    if (!is_float) {
      const char* first = number.data();
      const char* last = first + number.size();
      if (number.front() == '-') {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return true;
      } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return true;
      }
    }
    // Also reached by integers too large for 64 bits: 18446744073709551616 is accepted as a finite
    // double, while 1e999 becomes infinite and is refused. The copy is needed because strtod
    // expects a terminated string.
    if (!std::isfinite(std::strtod(std::string(number).c_str(), nullptr)))
      return fail("number out of range");
    return true;
  }

  // Reads exactly four hex digits, most significant first; "00e9" gives 14 * 16 + 9 = 233. On
  // failure the value in out is incomplete and must not be used.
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

  // Checks the string at the cursor and, with `out`, appends its decoded text.
  bool parse_string(std::string* out) {
    // With a null out the same code only checks, so checking and decoding cannot disagree about
    // what a string contains.
    const auto put = [out](char c) {
      if (out != nullptr) *out += c;
    };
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
            put('"');
            break;
          case '\\':
            put('\\');
            break;
          case '/':
            put('/');
            break;
          case 'b':
            put('\b');
            break;
          case 'f':
            put('\f');
            break;
          case 'n':
            put('\n');
            break;
          case 'r':
            put('\r');
            break;
          case 't':
            put('\t');
            break;
          case 'u': {
            std::uint32_t cp;
            if (!parse_hex4(cp)) return false;
            // The low half of a surrogate pair is valid only after a high half, which the next
            // branch handles, so one met here is refused.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (at_end() || peek() != '\\') return fail("unexpected end of hex escape");
              bump();
              if (at_end() || peek() != 'u') return fail_here("unexpected end of hex escape");
              bump();
              std::uint32_t low;
              if (!parse_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
              // Joins the ten low bits of each half: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) ostrel::core::append_utf8(*out, cp);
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
        // These stop bytes are all ASCII and cannot occur inside a multi-byte UTF-8 sequence, so a
        // run never cuts a valid character in two. A control character ends the run and is
        // reported by the next round of the outer loop.
        if (b == '"' || b == '\\' || b < 0x20) break;
        bump();
      }
      const std::string_view run = text_.substr(start, pos_ - start);
      if (!ostrel::core::is_utf8(run)) return fail("invalid unicode code point");
      if (out != nullptr) out->append(run);
    }
  }

  bool check_array(int depth) {
    // Checked before going deeper, which bounds the recursion between check_value, check_array and
    // check_object and so the stack that nested input can use.
    if (depth > kDepthLimit) return fail_here("recursion limit exceeded");
    bump();
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      bump();
      return true;
    }
    while (true) {
      if (!check_value(depth)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        bump();
        skip_ws();
        // Without this test "[1,]" would still fail, but in check_value and with a less helpful
        // message.
        if (!at_end() && peek() == ']') return fail_here("trailing comma");
        continue;
      }
      if (peek() == ']') {
        bump();
        return true;
      }
      return fail_here("expected `,` or `]`");
    }
  }

  bool check_object(int depth) {
    if (depth > kDepthLimit) return fail_here("recursion limit exceeded");
    bump();
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      bump();
      return true;
    }
    while (true) {
      // Needed on later rounds too: after a comma the text may end, and the peek below must not
      // run then.
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail_here("key must be a string");
      // The key is checked but not kept, so repeated names pass here; visit_fields rejects them
      // for the fields it knows.
      if (!parse_string(nullptr)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail_here("expected `:`");
      bump();
      skip_ws();
      if (!check_value(depth)) return false;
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
        return true;
      }
      return fail_here("expected `,` or `}`");
    }
  }

  // A view, so the text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  std::string error_;
};

// Moving through text that the Parser has checked, so every token is known
// to be complete and well-formed.

std::size_t skip_ws(std::string_view d, std::size_t p) {
  while (p < d.size() && (d[p] == ' ' || d[p] == '\n' || d[p] == '\t' || d[p] == '\r')) ++p;
  return p;
}

// Just after the string whose opening quote is at `p`.
std::size_t skip_string(std::string_view d, std::size_t p) {
  ++p;
  while (d[p] != '"') p += d[p] == '\\' ? 2 : 1;
  return p + 1;
}

// Just after the value that starts at `p` (not the document's first value,
// whose end the Parser reports: only inner values are always followed by a
// delimiter).
std::size_t skip_value(std::string_view d, std::size_t p) {
  switch (d[p]) {
    case '"':
      return skip_string(d, p);
    case '[':
    case '{': {
      // One counter serves both bracket kinds because the Parser has already proved that they pair
      // up. Strings are skipped whole, so a bracket inside one is not counted: in [1,"]"] only the
      // last byte brings the depth to 0.
      std::size_t depth = 0;
      while (true) {
        const char c = d[p];
        if (c == '"') {
          p = skip_string(d, p);
          continue;
        }
        if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
          return p + 1;
        }
        ++p;
      }
    }
    case 'n':
    case 't':
      // The first letter is enough to know the length, since the Parser accepts no other words.
      return p + 4;
    case 'f':
      return p + 5;
    default:
      while (p < d.size() && (is_digit(d[p]) || d[p] == '-' || d[p] == '+' || d[p] == '.' ||
                              d[p] == 'e' || d[p] == 'E'))
        ++p;
      return p;
  }
}

TypeError invalid_type(const Value& value, std::string path, std::string_view expected) {
  return TypeError{std::move(path),
                   fmt::format("invalid type: {}, expected {}", unexpected(value), expected),
                   value.end()};
}

}  // namespace

// The first byte decides the kind except for numbers, which need a closer look. The offsets must
// enclose one checked value, without white space around it.
Value::Value(std::string_view document, std::size_t begin, std::size_t end) noexcept
    : document_(document), begin_(begin), end_(end) {
  switch (document_[begin_]) {
    case 'n':
      kind_ = Kind::kNull;
      return;
    case 't':
    case 'f':
      kind_ = Kind::kBoolean;
      return;
    case '"':
      kind_ = Kind::kString;
      return;
    case '[':
      kind_ = Kind::kArray;
      return;
    case '{':
      kind_ = Kind::kObject;
      return;
    default:
      break;
  }
  // Integers that fit 64 bits keep their sign; "-0" counts as unsigned.
  const std::string_view text = source();
  // The default for numbers: a fraction, an exponent or an integer beyond 64 bits keeps this kind,
  // so 1.0 and 1e2 are not integers here.
  kind_ = Kind::kFloating;
  if (text.find_first_of(".eE") != std::string_view::npos) return;
  const char* first = text.data();
  const char* last = first + text.size();
  if (text.front() == '-') {
    std::int64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last)
      kind_ = v == 0 ? Kind::kUnsignedInt : Kind::kNegativeInt;
  } else {
    std::uint64_t v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) kind_ = Kind::kUnsignedInt;
  }
}

Position Value::end() const noexcept {
  const std::string_view before = document_.substr(0, end_);
  Position at;
  at.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  at.column = newline == std::string_view::npos ? end_ : end_ - newline - 1;
  return at;
}

bool Value::boolean() const noexcept {
  return kind_ == Kind::kBoolean && document_[begin_] == 't';
}

std::uint64_t Value::unsigned_int() const noexcept {
  std::uint64_t v = 0;
  // The only unsigned value with a sign is "-0", which from_chars would not accept as unsigned; v
  // simply stays 0. Other kinds give 0 too, so check the kind first.
  if (kind_ == Kind::kUnsignedInt && document_[begin_] != '-') {
    std::from_chars(document_.data() + begin_, document_.data() + end_, v);
  }
  return v;
}

std::int64_t Value::negative_int() const noexcept {
  std::int64_t v = 0;
  if (kind_ == Kind::kNegativeInt)
    std::from_chars(document_.data() + begin_, document_.data() + end_, v);
  return v;
}

// Does not look at the kind. For an integer beyond 64 bits this gives the nearest double, not the
// exact value.
double Value::floating() const {
  return std::strtod(std::string(source()).c_str(), nullptr);
}

std::string Value::string() const {
  if (kind_ != Kind::kString) return {};
  // Runs the checking code again from the opening quote, this time with an output string. Each
  // call decodes anew, so keep the result if it is needed twice.
  return Parser(document_, begin_).decode_string();
}

// Not stored but counted by a full walk on each call. Repeated names in an object count
// separately, and kinds without children give 0.
std::size_t Value::size() const noexcept {
  std::size_t n = 0;
  if (kind_ == Kind::kArray) {
    for_each_element([&n](const Value&) {
      ++n;
      return true;
    });
  } else if (kind_ == Kind::kObject) {
    for_each_member([&n](std::string_view, const Value&) {
      ++n;
      return true;
    });
  }
  return n;
}

// Calls visit in document order until it returns false. Each element carries the whole document
// with its own offsets, so positions in errors remain relative to the full text.
void Value::for_each_element(const std::function<bool(const Value&)>& visit) const {
  if (kind_ != Kind::kArray) return;
  const std::string_view d = document_;
  std::size_t p = skip_ws(d, begin_ + 1);
  if (d[p] == ']') return;
  while (true) {
    const std::size_t end = skip_value(d, p);
    if (!visit(Value(d, p, end))) return;
    p = skip_ws(d, end);
    // In checked text only a comma or the closing bracket can follow an element, so anything but a
    // comma means the end.
    if (d[p] != ',') return;
    p = skip_ws(d, p + 1);
  }
}

void Value::for_each_member(
    const std::function<bool(std::string_view name, const Value&)>& visit) const {
  if (kind_ != Kind::kObject) return;
  const std::string_view d = document_;
  // One string is reused for all names, so the view given to visit is valid only during that call;
  // a visitor that wants to keep the name must copy it.
  std::string name;
  std::size_t p = skip_ws(d, begin_ + 1);
  if (d[p] == '}') return;
  while (true) {
    Parser(d, p).decode_string_into(name);
    // The Parser above does not give back its cursor, so the raw key is skipped separately. Its
    // raw length can differ from the decoded name because of escapes.
    p = skip_ws(d, skip_string(d, p));
    p = skip_ws(d, p + 1);  // the colon
    const std::size_t end = skip_value(d, p);
    if (!visit(name, Value(d, p, end))) return;
    p = skip_ws(d, end);
    if (d[p] != ',') return;
    p = skip_ws(d, p + 1);
  }
}

std::expected<Value, SyntaxError> parse(std::string_view text) {
  auto extent = Parser(text).check_document();
  if (!extent) return std::unexpected(std::move(extent.error()));
  return Value(text, extent->first, extent->second);
}

std::string TypeError::describe() const {
  const std::string located = fmt::format("{} at line {} column {}", message, at.line, at.column);
  // A path of "a[1]" is put in front as "a[1]: "; errors about the whole value have an empty path
  // and start with the message.
  return path.empty() ? located : path + ": " + located;
}

std::string unexpected(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBoolean:
      return fmt::format("boolean `{}`", value.boolean());
    case Value::Kind::kUnsignedInt:
      return fmt::format("integer `{}`", value.unsigned_int());
    case Value::Kind::kNegativeInt:
      return fmt::format("integer `{}`", value.negative_int());
    case Value::Kind::kFloating:
      return fmt::format("floating point `{}`", value.floating());
    case Value::Kind::kString:
      return "string " + ostrel::core::debug_quoted(value.string());
    case Value::Kind::kArray:
      return "sequence";
    case Value::Kind::kObject:
      return "map";
  }
  return "value";
}

std::expected<std::string, TypeError> read_string(const Value& value, std::string path) {
  if (value.kind() != Value::Kind::kString)
    return std::unexpected(invalid_type(value, std::move(path), "a string"));
  return value.string();
}

// A negative integer has the right type but a wrong value, so its message differs from that for
// other kinds. "-0" reads as 0, while 1.0 and integers above 64 bits are refused as floating
// point.
std::expected<std::uint64_t, TypeError> read_u64(const Value& value, std::string path) {
  if (value.kind() == Value::Kind::kUnsignedInt) return value.unsigned_int();
  if (value.kind() == Value::Kind::kNegativeInt) {
    return std::unexpected(
        TypeError{std::move(path),
                  fmt::format("invalid value: integer `{}`, expected u64", value.negative_int()),
                  value.end()});
  }
  return std::unexpected(invalid_type(value, std::move(path), "u64"));
}

std::expected<std::vector<std::uint64_t>, TypeError> read_u64_array(const Value& value,
                                                                    std::string path) {
  if (value.kind() != Value::Kind::kArray)
    return std::unexpected(invalid_type(value, std::move(path), "a sequence"));
  std::vector<std::uint64_t> out;
  out.reserve(value.size());
  std::optional<TypeError> error;
  // The number of elements read so far is the index of the current one, so a bad third element of
  // "key" is reported at "key[2]". The visitor can return only a bool, so the error leaves through
  // the captured variable.
  value.for_each_element([&](const Value& element) {
    auto v = read_u64(element, fmt::format("{}[{}]", path, out.size()));
    if (!v) {
      error = std::move(v.error());
      return false;
    }
    out.push_back(*v);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  return out;
}

// Hands each known member to visit and stops at its first error. Unknown names are ignored, even
// when repeated. Absent fields are not noticed here; the caller has to track which ones arrived
// and can report the others with missing_field.
std::expected<void, TypeError> visit_fields(const Value& value, std::string_view struct_name,
                                            std::initializer_list<std::string_view> fields,
                                            const FieldVisitor& visit) {
  if (value.kind() != Value::Kind::kObject) {
    return std::unexpected(invalid_type(value, "", fmt::format("struct {}", struct_name)));
  }
  std::vector<std::string_view> seen;  // entries of `fields`
  std::optional<TypeError> error;
  value.for_each_member([&](std::string_view name, const Value& member) {
    const auto field = std::find(fields.begin(), fields.end(), name);
    if (field == fields.end()) return true;
    if (std::find(seen.begin(), seen.end(), *field) != seen.end()) {
      error = TypeError{"", fmt::format("duplicate field `{}`", name), member.end()};
      return false;
    }
    // Stores the entry from the field list and not the name, whose storage is overwritten by the
    // next member.
    seen.push_back(*field);
    error = visit(name, member);
    return !error;
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

TypeError missing_field(const Value& object, std::string_view name) {
  // An absent field has no position of its own, so the error points to the end of the object that
  // should contain it.
  return TypeError{"", fmt::format("missing field `{}`", name), object.end()};
}

}  // namespace ostrel::server
