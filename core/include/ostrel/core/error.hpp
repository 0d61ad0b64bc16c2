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
  kUnknown,             // not classified: a fault of the service as far as clients can tell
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
  // This error with another kind (the message and causes unchanged).
  [[nodiscard]] Error with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }
  [[nodiscard]] Error with_code(ErrorCode code) const& { return Error(*this).with_code(code); }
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

// A failed Result of each kind, made where the failure arises:
//
//   if (text.empty()) return ostrel::invalid_argument("nonce must not be empty");
//
// An error passed on with context keeps its kind; an error made with plain
// fail(message) is kUnknown, which clients see as the service's own fault.
[[nodiscard]] inline std::unexpected<Error> invalid_argument(std::string message) {
  return fail(ErrorCode::kInvalidArgument, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> not_found(std::string message) {
  return fail(ErrorCode::kNotFound, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> failed_precondition(std::string message) {
  return fail(ErrorCode::kFailedPrecondition, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> unavailable(std::string message) {
  return fail(ErrorCode::kUnavailable, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> cancelled(std::string message) {
  return fail(ErrorCode::kCancelled, std::move(message));
}
[[nodiscard]] inline std::unexpected<Error> internal(std::string message) {
  return fail(ErrorCode::kInternal, std::move(message));
}
// The same with an underlying cause, whose kind gives way to the new one.
[[nodiscard]] inline std::unexpected<Error> invalid_argument(std::string message, Error cause) {
  return fail(Error(std::move(message), std::move(cause)).with_code(ErrorCode::kInvalidArgument));
}
[[nodiscard]] inline std::unexpected<Error> not_found(std::string message, Error cause) {
  return fail(Error(std::move(message), std::move(cause)).with_code(ErrorCode::kNotFound));
}
[[nodiscard]] inline std::unexpected<Error> failed_precondition(std::string message, Error cause) {
  return fail(
      Error(std::move(message), std::move(cause)).with_code(ErrorCode::kFailedPrecondition));
}
[[nodiscard]] inline std::unexpected<Error> unavailable(std::string message, Error cause) {
  return fail(Error(std::move(message), std::move(cause)).with_code(ErrorCode::kUnavailable));
}
[[nodiscard]] inline std::unexpected<Error> internal(std::string message, Error cause) {
  return fail(Error(std::move(message), std::move(cause)).with_code(ErrorCode::kInternal));
}

// The operating system's text for an error code ("No such file or directory (os error 2)"),
// an internal error: a system call that fails is the service's problem, not a client's.
[[nodiscard]] Error os_error(std::error_code code);
[[nodiscard]] Error os_error(int errno_value);

// The fatal report: "Error: " and the message, then an empty line, "Caused by:"
// and one line per cause (indented by four blanks when there is one cause,
// numbered from 0 in five right-aligned columns when there are several).
// Every line ends with a newline.
[[nodiscard]] std::string fatal_report(const Error& error);

namespace detail {
// The error of a failed Result, with an outer message in front when one is given.
template <class R>
[[nodiscard]] auto take_error(R&& result) {
  return std::forward<R>(result).error();
}
template <class R>
[[nodiscard]] Error take_error(R&& result, std::string outer) {
  return Error(std::move(outer), std::forward<R>(result).error());
}
}  // namespace detail

}  // namespace ostrel

// Forwarding an error to the caller. `expr` yields a Result or Status (or any
// std::expected, whose error is then forwarded as it is); when it holds an
// error, the enclosing function returns that error, wrapped under the optional
// outer message (evaluated only on failure):
//
//   OSTREL_RETURN_IF_ERROR(write_file(path, bytes));
//   OSTREL_ASSIGN_OR_RETURN(auto key, load_key(path), "failed to load " + path.string());
//
// The CO_ forms do the same from a coroutine (co_return).
#define OSTREL_RETURN_IF_ERROR(expr, ...) OSTREL_DETAIL_RETURN_IF_ERROR(return, expr, __VA_ARGS__)
#define OSTREL_CO_RETURN_IF_ERROR(expr, ...) \
  OSTREL_DETAIL_RETURN_IF_ERROR(co_return, expr, __VA_ARGS__)
#define OSTREL_ASSIGN_OR_RETURN(lhs, expr, ...) \
  OSTREL_DETAIL_ASSIGN_OR_RETURN(return, OSTREL_DETAIL_NAME(__COUNTER__), lhs, expr, __VA_ARGS__)
#define OSTREL_CO_ASSIGN_OR_RETURN(lhs, expr, ...) \
  OSTREL_DETAIL_ASSIGN_OR_RETURN(co_return, OSTREL_DETAIL_NAME(__COUNTER__), lhs, expr, __VA_ARGS__)

#define OSTREL_DETAIL_RETURN_IF_ERROR(keyword, expr, ...)                                        \
  do {                                                                                           \
    if (auto&& ostrel_result_ = (expr); !ostrel_result_)                                         \
      keyword ::std::unexpected(::ostrel::detail::take_error(                                    \
          ::std::forward<decltype(ostrel_result_)>(ostrel_result_) __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)
#define OSTREL_DETAIL_ASSIGN_OR_RETURN(keyword, tmp, lhs, expr, ...)                \
  auto tmp = (expr);                                                                \
  if (!tmp)                                                                         \
    keyword ::std::unexpected(                                                      \
        ::ostrel::detail::take_error(::std::move(tmp) __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = *::std::move(tmp)
#define OSTREL_DETAIL_NAME(n) OSTREL_DETAIL_CONCAT(ostrel_result_, n)
#define OSTREL_DETAIL_CONCAT(a, b) OSTREL_DETAIL_CONCAT2(a, b)
#define OSTREL_DETAIL_CONCAT2(a, b) a##b
