#pragma once
// BLAKE2b-512 (unkeyed, 64-byte digest) through OpenSSL: the hash snarkjs
// uses for circuit hashes and contribution transcripts.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace ostrel::formats {

class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything passed to update; the hasher is spent afterwards.
  [[nodiscard]] std::array<std::uint8_t, 64> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::formats
