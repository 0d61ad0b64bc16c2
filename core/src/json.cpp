/*
 * Turns JSON into compact or indented text. ExactJson::parse streams its input through
 * CompactWriter, which rebuilds the text event by event without building a value, so a number
 * keeps its source spelling: 1.0 stays 1.0. to_compact and ExactJson::from_value start from a
 * parsed value, whose numbers are written afresh. pretty_text needs only compact text, so it can
 * indent the output of either route.
 */
#include "ostrel/core/json.hpp"

#include "ostrel/core/wipe.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// Writes the events of boost::json's parser back as compact text, keeping
// the source text of every number. An object that repeats a member name
// keeps it once, where it first appeared, with the value given last (as a
// parsed object does).
class CompactWriter {
 public:
  // basic_parser requires its handler to define these four limits. The largest size_t means no
  // limit, which leaves nesting depth as the bound that parse sets.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string out;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(false); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(true); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // The parser may deliver a string in pieces, the last one here. pending_ holds the unescaped
  // characters, so serialize has to add the quotes and escapes again.
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    std::string text = bj::serialize(bj::string_view(pending_));
    pending_.clear();
    return value(std::move(text));
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    pending_.append(s.data(), s.size());
    // Held until value() receives the member's value. A nested object has its own frame and can't
    // overwrite this name.
    frames_.back().key = std::move(pending_);
    pending_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, error_code&) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored and its source characters go on instead, so an integer or
  // fraction beyond double precision keeps its digits.
  bool on_int64(std::int64_t, bj::string_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, error_code&) { return number(s); }
  bool on_bool(bool b, error_code&) { return value(b ? "true" : "false"); }
  bool on_null(error_code&) { return value("null"); }
  // parse leaves comment support at its default, off; these two exist because the parser's handler
  // interface asks for them.
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  // An array or object being read: an array's text so far, or an object's
  // members in order of first appearance.
  struct Frame {
    bool object = false;
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;  // name, value text
    std::unordered_map<std::string, std::size_t> index;        // name -> position
    std::string key;                                           // the name being read
  };

  bool open(bool object) {
    frames_.emplace_back();
    frames_.back().object = object;
    return true;
  }
  bool close() {
    // The frame must come off the stack before value() runs, since value() adds the finished text
    // to whichever frame is then on top: the parent, or none for the document itself.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    std::string text;
    if (frame.object) {
      text += '{';
      for (std::size_t i = 0; i < frame.members.size(); ++i) {
        if (i != 0) text += ',';
        text += bj::serialize(bj::string_view(frame.members[i].first));
        text += ':';
        text += frame.members[i].second;
      }
      text += '}';
    } else {
      text = '[' + std::move(frame.text) + ']';
    }
    return value(std::move(text));
  }
  bool number(bj::string_view last) {
    pending_.append(last.data(), last.size());
    std::string text = std::move(pending_);
    pending_.clear();
    return value(std::move(text));
  }
  // A complete value: the document, an array element or a member's value.
  bool value(std::string text) {
    if (frames_.empty()) {
      out = std::move(text);
      return true;
    }
    Frame& frame = frames_.back();
    if (!frame.object) {
      // Empty text marks the first element. That works because a value's text is never empty: even
      // an empty string is written as two quotes.
      if (!frame.text.empty()) frame.text += ',';
      frame.text += text;
      return true;
    }
    // try_emplace copies the key into the index, so the key can still be moved into members. For
    // {"a":1,"b":2,"a":3} the third lookup finds position 0 and replaces its value, giving
    // {"a":3,"b":2}.
    const auto [at, inserted] = frame.index.try_emplace(frame.key, frame.members.size());
    if (inserted) {
      frame.members.emplace_back(std::move(frame.key), std::move(text));
    } else {
      frame.members[at->second].second = std::move(text);
    }
    frame.key.clear();
    return true;
  }

  std::string pending_;  // the string, key or number read so far
  std::vector<Frame> frames_;
};

}  // namespace

std::string to_compact(const boost::json::value& value) {
  return boost::json::serialize(value);
}

std::string to_pretty(const boost::json::value& value, std::size_t indent) {
  return pretty_text(to_compact(value), indent);
}

// Expects valid compact JSON: whitespace outside strings would be copied, and an unmatched closing
// bracket would wrap depth around. With indent 2, {"a":[1],"b":{}} puts "a" after two spaces, 1
// after four, and "b": {} on a single line.
std::string pretty_text(std::string_view compact, std::size_t indent) {
  const auto new_line = [&](std::string& out, std::size_t depth) {
    out += '\n';
    out.append(indent * depth, ' ');
  };
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '[':
      case '{':
        // An empty container stays on one line. ++i consumes its closing bracket here, so depth is
        // left alone.
        if (i + 1 < compact.size() && compact[i + 1] == (c == '[' ? ']' : '}')) {
          out += c;
          out += compact[++i];
          break;
        }
        out += c;
        new_line(out, ++depth);
        break;
      case ']':
      case '}':
        new_line(out, --depth);
        out += c;
        break;
      case ',':
        out += ',';
        new_line(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '"': {
        // Copied through to the closing quote, escapes included.
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        // i rests on the closing quote, which the outer loop then steps over. A backslash skips
        // two bytes, so an escaped quote doesn't end the string.
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

Result<ExactJson> ExactJson::parse(std::string_view text) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  bj::basic_parser<CompactWriter> parser(options);
  error_code ec;
  // false says that no more input follows, so the parser can finish a top-level number such as 12
  // and reports a truncated document as an error.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // write_some stops after one document without complaint, so leftover bytes are turned into an
  // error here.
  if (!ec && used < text.size()) ec = bj::error::extra_data;
  if (ec) return invalid_argument(ec.message());
  return ExactJson(std::move(parser.handler().out));
}

ExactJson ExactJson::from_value(const boost::json::value& value) {
  return ExactJson(to_compact(value));
}

void ExactJson::wipe() noexcept {
  ostrel::core::wipe(text_);
  text_ = "null";  // fits the buffer just wiped
}

}  // namespace ostrel::core
