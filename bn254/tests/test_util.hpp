/*
 * Converts 256-bit values between text, big-endian bytes, OpenSSL numbers and limbs, so that tests
 * can compare one value across representations. Limbs run from least to most significant, bytes
 * and text the other way round, which is why the conversions count from the far end. Random
 * operands come from a seeded generator: the same seed and the same order of calls give the same
 * elements again.
 */
#pragma once
// Helpers shared by the BN254 tests: hex and decimal conversion, an OpenSSL
// big-number oracle, a deterministic random source and test-vector files.

#include <openssl/bn.h>

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/bn254/bn254.hpp"

namespace bn254_test {

using ostrel::bn254::Limbs;

// Hex digits (optional 0x prefix, any length up to 64 digits) to a 256-bit integer.
inline Limbs limbs_from_hex(std::string_view hex) {
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  // Checked once the prefix is gone: a 65th digit would sit at bit 256 and index out[4], past the
  // last limb.
  if (hex.size() > 64) throw std::invalid_argument("hex too long");
  Limbs out{};
  int bit = 0;
  // Starts at the last digit, so bit is the weight of the current one: in "1f" the f lands at bit
  // 0 and the 1 at bit 4, which gives 31.
  for (std::size_t i = hex.size(); i-- > 0; bit += 4) {
    const char c = hex[i];
    std::uint64_t v;
    if (c >= '0' && c <= '9') {
      v = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      throw std::invalid_argument("bad hex digit");
    }
    out[bit / 64] |= v << (bit % 64);
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_from_hex(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// OpenSSL big numbers as an independent oracle.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

inline Bn bn_from_limbs(const Limbs& v) {
  unsigned char be[32];
  // Byte i, counted from the least significant, is found in limb i / 8: i = 9 is the second byte
  // of v[1] and goes to be[22].
  for (int i = 0; i < 32; ++i) be[31 - i] = static_cast<unsigned char>(v[i / 8] >> (8 * (i % 8)));
  return Bn(BN_bin2bn(be, 32, nullptr));
}
inline Bn bn_from_dec(const std::string& dec) {
  BIGNUM* b = nullptr;
  // With b null, BN_dec2bn allocates the number itself, and the returned Bn takes ownership of it.
  if (BN_dec2bn(&b, dec.c_str()) == 0) throw std::invalid_argument("bad decimal");
  return Bn(b);
}
inline std::string bn_to_dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}
inline Limbs limbs_from_bn(const BIGNUM* b) {
  unsigned char be[32];
  // Pads with leading zeros to exactly 32 bytes; a number of 2^256 or more does not fit and
  // throws.
  if (BN_bn2binpad(b, be, 32) != 32) throw std::invalid_argument("too large");
  Limbs out{};
  for (int i = 0; i < 32; ++i)
    out[i / 8] |= static_cast<std::uint64_t>(be[31 - i]) << (8 * (i % 8));
  return out;
}

inline const char* kP =
    "21888242871839275222246405745257275088696311157297823662689037894645226208583";
inline const char* kR =
    "21888242871839275222246405745257275088548364400416034343698204186575808495617";

// Deterministic random source.
class Rng {
 public:
  explicit Rng(std::uint64_t seed = 0x5eed) : gen_(seed) {}
  std::uint64_t u64() { return gen_(); }
  // Braces evaluate their elements left to right, so the draws fill the limbs in a fixed order;
  // function arguments would not promise that.
  Limbs limbs() { return Limbs{gen_(), gen_(), gen_(), gen_()}; }
  template <class F>
  F field() {
    return F::from_limbs_reduced(limbs());
  }
  ostrel::bn254::Fq2 fq2() { return {field<ostrel::bn254::Fq>(), field<ostrel::bn254::Fq>()}; }
  ostrel::bn254::Fq6 fq6() { return {fq2(), fq2(), fq2()}; }
  ostrel::bn254::Fq12 fq12() { return {fq6(), fq6()}; }
  ostrel::bn254::Fr fr() { return field<ostrel::bn254::Fr>(); }

 private:
  std::mt19937_64 gen_;
};

// A file of the repository's testdata/ folder.
inline std::string testdata_path(const std::string& rel) {
  return std::string(OSTREL_TESTDATA_DIR) + "/" + rel;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline boost::json::value read_json(const std::string& path) {
  return boost::json::parse(read_text(path));
}

inline ostrel::bn254::Fq fq_dec(const char* s) {
  // Dereferenced straight away, so s must be a decimal that from_decimal accepts.
  return *ostrel::bn254::Fq::from_decimal(s);
}

}  // namespace bn254_test
