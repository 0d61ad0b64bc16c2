/*
 * Streams bytes through OpenSSL's EVP digest to get a BLAKE2b-512 hash: construct, update as often
 * as needed, then finish once.
 */
#include "ostrel/formats/blake2b.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ostrel::formats {

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(impl_->ctx);
    throw std::runtime_error("BLAKE2b-512 is not available from OpenSSL");
  }
}

Blake2b512::~Blake2b512() {
  EVP_MD_CTX_free(impl_->ctx);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("BLAKE2b-512 update failed");
  }
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned len = 0;
  // Finalising ends the digest, and nothing here initialises the context again.
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("BLAKE2b-512 finalisation failed");
  }
  return out;
}

}  // namespace ostrel::formats
