#pragma once
// Runs one coroutine of the service to completion on a private io_context,
// for tests that call the state, the store or a handler directly.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ostrel/core/error.hpp"

namespace ostrel::testkit {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return fut.get();
}
inline void run(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  fut.get();
}
// The in-memory store never fails: its results are unwrapped (a failure throws).
template <class T>
T run(boost::asio::awaitable<ostrel::Result<T>> op) {
  return run<ostrel::Result<T>>(std::move(op)).value();
}
inline void run(boost::asio::awaitable<ostrel::Status> op) {
  run<ostrel::Status>(std::move(op)).value();
}

}  // namespace ostrel::testkit
