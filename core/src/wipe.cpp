#include "ostrel/core/wipe.hpp"

#include <openssl/crypto.h>

namespace ostrel::core {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe(std::string& text) noexcept {
  // The buffer holds capacity() characters and the terminating NUL.
  wipe_bytes(text.data(), text.capacity() + 1);
  text.clear();
}

void wipe(std::vector<std::string>& texts) noexcept {
  for (std::string& text : texts) wipe(text);
  texts.clear();
}

}  // namespace ostrel::core
