#pragma once
// Wiping secrets the service holds in ordinary strings (tokens, key text):
// their whole buffers are overwritten with zeros, in a way the compiler keeps,
// before they are dropped.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

// Overwrites `size` bytes at `data` with zeros (OPENSSL_cleanse). Safe on a
// null pointer with size 0.
void wipe_bytes(void* data, std::size_t size) noexcept;

// Overwrites the string's whole buffer, its capacity and not only its
// current size, with zeros and leaves it empty. The buffer stays allocated
// (empty strings keep their capacity), so it is wiped again harmlessly.
void wipe(std::string& text) noexcept;

// Wipes every string of the list, then empties the list.
void wipe(std::vector<std::string>& texts) noexcept;

// Runs `action` when the scope ends, on every way out (return, exception, a
// coroutine destroyed while suspended). For wiping what a scope held:
//   const auto wiped = ostrel::core::on_scope_exit([&] { wipe(token); });
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F action_;
};

template <class F>
[[nodiscard]] ScopeExit<F> on_scope_exit(F action) {
  return ScopeExit<F>(std::move(action));
}

}  // namespace ostrel::core
