/*
 * Keeps log lines in a vector behind a mutex, so a test can search them while other threads log.
 * The log sink is a plain function plus a pointer, through which sink() gets back to the object.
 */
#include "ostrel/testing/log_capture.hpp"

#include "ostrel/core/log.hpp"

namespace ostrel::testkit {

LogCapture::LogCapture() {
  ostrel::core::log::set_sink(&LogCapture::sink, this, false);
}

LogCapture::~LogCapture() {
  ostrel::core::log::set_sink(nullptr, nullptr, false);
}

void LogCapture::sink(std::string_view line, void* self) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard lock(capture->mutex_);
  capture->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    // Cuts at the first space: "T  INFO a: b" becomes "INFO a: b". Without a space, npos + 1 wraps
    // to 0 and the line stays whole.
    std::string_view rest = std::string_view(line).substr(line.find(' ') + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    out.emplace_back(rest);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ostrel::testkit
