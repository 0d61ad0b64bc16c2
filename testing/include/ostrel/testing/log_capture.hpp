#pragma once
// Collects the service's log lines in memory while it lives.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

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
  // True when some line contains `text`.
  [[nodiscard]] bool contains(std::string_view text) const;

 private:
  static void sink(std::string_view line, void* self);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::testing
