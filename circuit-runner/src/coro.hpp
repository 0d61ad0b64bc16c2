#pragma once
// Keeping exceptions of the coroutine machinery inside this library.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "ostrel/core/error.hpp"

namespace ostrel::runner::detail {

// The message of a step that stopped because its coroutine was cancelled.
inline constexpr const char* kCancelled = "operation cancelled";

// Awaits `inner` and turns an exception into an error value. Asio throws
// operation_aborted from a co_await once the awaiting coroutine has been
// cancelled; that becomes "operation cancelled".
template <class T>
boost::asio::awaitable<ostrel::Result<T>> guarded(boost::asio::awaitable<ostrel::Result<T>> inner) {
  try {
    co_return co_await std::move(inner);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) {
      co_return ostrel::cancelled(kCancelled);
    }
    co_return ostrel::internal(e.what());
  } catch (const std::exception& e) {
    co_return ostrel::internal(e.what());
  }
}

}  // namespace ostrel::runner::detail
