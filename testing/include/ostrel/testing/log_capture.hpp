#pragma once
// Collects the service's log lines in memory while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testkit {

// Installs itself as the log sink (plain text, no colours) and restores the
// default (no sink) on destruction. Safe against concurrent events.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each with its final newline.
  [[nodiscard]] std::vector<std::string> lines() const;
  // The lines so far without their timestamps and final newlines, for
  // example "INFO ostrel_circuit_runner::commands: prepared command ...".
  [[nodiscard]] std::vector<std::string> messages() const;
  // True when some line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;

 private:
  static void sink(std::string_view line, void* self);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::testkit
