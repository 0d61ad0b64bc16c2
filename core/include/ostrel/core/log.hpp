#pragma once
// Structured logging: one line per event on standard output with a UTC
// timestamp (microseconds), the level, the enclosing spans, the target, the
// message and name=value fields, or the same as one JSON object per line for
// log shippers. Events below INFO are dropped.
//
// Spans are values, not thread-local state: a coroutine keeps its span in a
// local variable and passes it to the events and operations it starts, so the
// span stays correct across suspension and can never leak into another
// coroutine that happens to run on the same thread.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/core/time.hpp"

namespace ostrel::core::log {

enum class Level { kError, kWarn, kInfo, kDebug, kTrace };

// How events are written: human-readable text lines, or one JSON object per line.
enum class Format { kText, kJson };

// A named value attached to an event or a span.
struct Field {
  std::string_view name;
  std::string value;
};

// A chain of named spans, innermost last. Copies share the chain; a default
// constructed Span is the root (no span). Safe to share between threads.
class Span {
 public:
  Span() = default;
  // A span named `name` with `fields`, nested inside this one.
  [[nodiscard]] Span child(std::string_view name, std::initializer_list<Field> fields = {}) const;
  // "outer{a=1}:inner" or empty for the root.
  [[nodiscard]] std::string render(bool colour) const;
  // [{"name":"outer","fields":{"a":"1"}},{"name":"inner","fields":{}}], outermost
  // first; "[]" for the root.
  [[nodiscard]] std::string render_json() const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// Installs the process-wide sink (standard output), reading NO_COLOR once.
// Does nothing when a sink is installed already. Safe to call from any thread.
void init_tracing();

// Replaces the sink by `sink`, with colours on or off; for tests.
using Sink = void (*)(std::string_view line, void* context);
void set_sink(Sink sink, void* context, bool colour);

// Chooses text lines (the default) or JSON lines for the events that follow,
// whatever the sink. Safe to call from any thread.
void set_format(Format format);

// True when events at `level` are written.
[[nodiscard]] constexpr bool enabled(Level level) noexcept {
  return level <= Level::kInfo;
}

// One formatted line (with its trailing newline), without writing it.
[[nodiscard]] std::string format_line(UtcTime time, Level level, const Span& span,
                                      std::string_view target, std::string_view message,
                                      std::initializer_list<Field> fields, bool colour);

// The same event as one JSON object on one line (with its trailing newline):
// {"time","level","target","message","fields":{name:value...},"spans":[...]}
// in this order. "level" is the bare level name ("INFO"); values are strings;
// bytes that are not UTF-8 are replaced by U+FFFD. Never coloured.
[[nodiscard]] std::string format_json_line(UtcTime time, Level level, const Span& span,
                                           std::string_view target, std::string_view message,
                                           std::initializer_list<Field> fields);

// Writes one event. Thread-safe; lines of concurrent events never interleave.
void event(Level level, const Span& span, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(const Span& span, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::kInfo, span, target, message, fields);
}
inline void warn(const Span& span, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::kWarn, span, target, message, fields);
}
inline void error(const Span& span, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::kError, span, target, message, fields);
}
inline void debug(const Span& span, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::kDebug, span, target, message, fields);
}

}  // namespace ostrel::core::log
