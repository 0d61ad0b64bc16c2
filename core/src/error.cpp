/*
 * Compares errors along their cause chains, wraps system error codes as internal errors, and
 * renders an error with its causes as text.
 */
#include "ostrel/core/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace ostrel {

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

bool operator==(const Error& a, const Error& b) {
  if (a.message_ != b.message_ || a.code_ != b.code_) return false;
  // With either cause absent, the errors are equal only if both are absent; otherwise the
  // comparison recurses down the chains.
  if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
  return *a.cause_ == *b.cause_;
}

Error os_error(std::error_code code) {
  return Error(ErrorCode::kInternal, fmt::format("{} (os error {})", code.message(), code.value()));
}

Error os_error(int errno_value) {
  return os_error(std::error_code(errno_value, std::generic_category()));
}

std::string fatal_report(const Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  if (causes.size() == 1) {
    out += fmt::format("    {}\n", causes.front());
  } else {
    // Several causes are numbered from 0, outermost first, right-aligned to five columns, so the
    // first line starts with four spaces and `0:`.
    for (std::size_t i = 0; i < causes.size(); ++i) out += fmt::format("{:>5}: {}\n", i, causes[i]);
  }
  return out;
}

}  // namespace ostrel
