/*
 * Builds log lines as text or JSON and passes them to one process-wide sink. event drops disabled
 * levels, takes the time, then formats and delivers the line under the sink lock; until
 * init_tracing or set_sink has installed a sink, lines go nowhere. A Span is a link in a chain of
 * named contexts leading up to its outermost ancestor, and both formats print that chain outermost
 * first.
 */
#include "ostrel/core/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::core::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded on the left to five characters so that text lines align; bare_level_name strips
// the padding for JSON.
std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return " WARN";
    case Level::kInfo:
      return " INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "?";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[35m";
  }
  return "";
}

// leading_space says whether the first field needs a separator. format_line passes false for an
// empty message, since the line then already ends with the space after the target.
void append_fields(std::string& out, std::initializer_list<Field> fields, bool colour,
                   bool leading_space) {
  bool first = !leading_space;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    if (colour) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}{}", kItalic, f.name, kReset, kDim,
                     kReset, f.value);
    } else {
      fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
    }
  }
}

std::string_view bare_level_name(Level level) {
  std::string_view name = level_name(level);
  while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
  return name;
}

// Appends `bytes` as a JSON string: quotes, backslashes and control
// characters escaped, ill-formed UTF-8 replaced so that every line parses.
void append_json_string(std::string& out, std::string_view bytes) {
  // `bytes` is pointed at this string when the input needs repair, so it has to outlive the loop
  // below.
  std::string repaired;
  if (!ostrel::core::is_utf8(bytes)) {
    repaired = ostrel::core::from_utf8_lossy(bytes);
    bytes = repaired;
  }
  out += '"';
  for (const char ch : bytes) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20 test
    // as if it were a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A template so that it takes both the strings a Span node owns and the views format_json_line
// collects. Values are written as JSON strings, so a count of 3 comes out as "3", and a repeated
// name appears twice.
template <class Pairs>
void append_json_fields(std::string& out, const Pairs& fields) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
}

void write_stdout(std::string_view line, void*) {
  // Lines are written under the sink lock, so a line cut short by a signal or
  // a full pipe is finished before the next one starts. A reader that went
  // away (EPIPE, with SIGPIPE ignored by the service) loses the line, nothing
  // more, and so does a non-blocking output that stays full.
  (void)core::write_all(STDOUT_FILENO, line);
}

// The mutex guards the other members. event holds it while the sink runs, so lines from different
// threads don't mix, and a sink must not log or change the sink itself: std::mutex isn't recursive
// and the thread would block on its own lock.
struct SinkState {
  std::mutex mutex;
  Sink sink = nullptr;
  void* context = nullptr;
  bool colour = false;
  Format format = Format::kText;
};

// A function-local static is built on first use, so logging also works from another file's static
// initialisers.
SinkState& sink_state() {
  static SinkState state;
  return state;
}

}  // namespace

// Built once by child and then shared as const, so sibling spans can point at one parent without
// copying it. The parent pointer keeps ancestors alive after their Span objects are gone.
struct Span::Node {
  std::shared_ptr<const Node> parent;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Leaves this span as it is and returns a new one linked to it. Called on an empty span, it makes
// a root node with a null parent. Names and values are copied, so the arguments needn't outlive
// the call.
Span Span::child(std::string_view name, std::initializer_list<Field> fields) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->name = name;
  for (const Field& f : fields) node->fields.emplace_back(f.name, f.value);
  Span s;
  s.node_ = std::move(node);
  return s;
}

// Collects nodes from this one up to the root, then prints them in reverse. A span b with field
// y=2 under a plain span a renders as a:b{y=2}; an empty span gives an empty string.
std::string Span::render(bool colour) const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node& n = **it;
    if (!out.empty()) out += ':';
    if (colour) {
      fmt::format_to(std::back_inserter(out), "{}{}{}", kBold, n.name, kReset);
    } else {
      out += n.name;
    }
    if (!n.fields.empty()) {
      // A doubled brace is fmt's escape for a single one, so this prints one bold opening brace.
      out += colour ? fmt::format("{}{{{}", kBold, kReset) : "{";
      bool first = true;
      for (const auto& [name, value] : n.fields) {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}={}", name, value);
      }
      out += colour ? fmt::format("{}}}{}", kBold, kReset) : "}";
    }
  }
  return out;
}

// Same order as render, with one object for each span; an empty span gives [].
std::string Span::render_json() const {
  std::vector<const Node*> chain;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  std::string out = "[";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it != chain.rbegin()) out += ',';
    out += "{\"name\":";
    append_json_string(out, (*it)->name);
    out += ",\"fields\":";
    append_json_fields(out, (*it)->fields);
    out += '}';
  }
  out += ']';
  return out;
}

// The closing newline is the line's only raw line break, since append_json_string escapes those in
// the data, so a reader can split the output on newlines.
std::string format_json_line(UtcTime time, Level level, const Span& span, std::string_view target,
                             std::string_view message, std::initializer_list<Field> fields) {
  std::string out;
  out.reserve(192);
  out += "{\"time\":";
  append_json_string(out, time.to_rfc3339_micros());
  out += ",\"level\":";
  append_json_string(out, bare_level_name(level));
  out += ",\"target\":";
  append_json_string(out, target);
  out += ",\"message\":";
  append_json_string(out, message);
  out += ",\"fields\":";
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(fields.size());
  for (const Field& f : fields) pairs.emplace_back(f.name, f.value);
  append_json_fields(out, pairs);
  out += ",\"spans\":";
  out += span.render_json();
  out += "}\n";
  return out;
}

// Without colour a line holds the time, the level, the spans and a colon if there are spans, the
// target and a colon, the message, then the fields as name=value.
std::string format_line(UtcTime time, Level level, const Span& span, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::string out;
  out.reserve(128);
  const std::string stamp = time.to_rfc3339_micros();
  const std::string spans = span.render(colour);
  if (colour) {
    fmt::format_to(std::back_inserter(out), "{}{}{} {}{}{} ", kDim, stamp, kReset,
                   level_colour(level), level_name(level), kReset);
    if (!spans.empty()) fmt::format_to(std::back_inserter(out), "{}{}:{} ", spans, kDim, kReset);
    fmt::format_to(std::back_inserter(out), "{}{}:{} ", kDim, target, kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {} ", stamp, level_name(level));
    if (!spans.empty()) fmt::format_to(std::back_inserter(out), "{}: ", spans);
    fmt::format_to(std::back_inserter(out), "{}: ", target);
  }
  out += message;
  append_fields(out, fields, colour, !message.empty());
  out += '\n';
  return out;
}

void init_tracing() {
  SinkState& state = sink_state();
  std::lock_guard lock(state.mutex);
  // A sink already installed stays, so set_sink may come before this call, and calling it again
  // changes nothing.
  if (state.sink != nullptr) return;
  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colour on.
  state.colour = no_colour == nullptr || *no_colour == '\0';
  state.sink = &write_stdout;
}

// A null sink turns logging off. `context` goes to the sink with every line, so what it points to
// must live until another sink replaces this one.
void set_sink(Sink sink, void* context, bool colour) {
  SinkState& state = sink_state();
  std::lock_guard lock(state.mutex);
  state.sink = sink;
  state.context = context;
  state.colour = colour;
}

void set_format(Format format) {
  SinkState& state = sink_state();
  std::lock_guard lock(state.mutex);
  state.format = format;
}

void event(Level level, const Span& span, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  SinkState& state = sink_state();
  // Taken before the lock, so the stamp doesn't include the wait for it. Lines from competing
  // threads may therefore come out slightly out of time order.
  const UtcTime now = UtcTime::now();
  std::lock_guard lock(state.mutex);
  if (state.sink == nullptr) return;
  if (state.format == Format::kJson) {
    state.sink(format_json_line(now, level, span, target, message, fields), state.context);
  } else {
    state.sink(format_line(now, level, span, target, message, fields, state.colour), state.context);
  }
}

}  // namespace ostrel::core::log
