#pragma once
// Error values with a chain of causes, and the Result type every fallible
// operation returns.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel {

// What kind of failure an error is, so that callers can branch on it without
// reading its text (the HTTP layer maps it to a status in one place).
enum class ErrorCode : std::uint8_t {
  kUnknown,             // not classified: treated as bad input by the HTTP layer
  kInvalidArgument,     // the caller's input is wrong
  kNotFound,            // something asked for does not exist
  kFailedPrecondition,  // the deployment is not set up for this (e.g. no signing key)
  kUnavailable,         // a resource is unreachable for now; trying later may work
  kCancelled,           // the operation was cancelled
  kInternal,            // a fault of the service itself
};

// An error message with an optional underlying cause. Adding context puts a
// new message in front and keeps the previous error as the cause. Copies share
// the (immutable) cause chain, so errors are cheap to pass around.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}
  // An error with context keeps the kind of its cause.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))),
        code_(cause_->code()) {}

  [[nodiscard]] ErrorCode code() const noexcept { return code_; }
  // The outermost message: what clients and job records are shown.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // The underlying error, or nullptr.
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }
  // This error wrapped under a new outer message.
  [[nodiscard]] Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  [[nodiscard]] Error context(std::string outer) && {
    return Error(std::move(outer), std::move(*this));
  }
  // The messages of the causes, outermost first (this error's own message excluded).
  [[nodiscard]] std::vector<std::string> causes() const;

  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorCode code_ = ErrorCode::kUnknown;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthand for returning an error from a function that yields Result<T>.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// The operating system's text for an error code ("No such file or directory (os error 2)").
[[nodiscard]] Error os_error(std::error_code code);
[[nodiscard]] Error os_error(int errno_value);

// The fatal report: "Error: " and the message, then an empty line, "Caused by:"
// and one line per cause (indented by four blanks when there is one cause,
// numbered from 0 in five right-aligned columns when there are several).
// Every line ends with a newline.
[[nodiscard]] std::string fatal_report(const Error& error);

}  // namespace ostrel
