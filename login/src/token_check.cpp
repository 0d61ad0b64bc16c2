/*
 * Runs two native checks on a login before its data is relied on: that the token's RS256 signature
 * verifies, and that the nonce is the hash of the metadata fields it should come from.
 * read_circuit_checks learns from a file beside the templates which of the two are asked for. The
 * signature check works on the decimal strings of the circuit input, not on the JWT text, so it
 * turns them back into bytes and big numbers first. The functions share no state, and refusals
 * come back as error values.
 */
#include "ostrel/login/token_check.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <system_error>

#include "openssl_handles.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"

namespace ostrel::login {

namespace {

// With 121 bits a limb, a 2048-bit number takes 17 limbs (2057 bits), as 16 would hold 1936.
constexpr int kLimbBits = 121;

using namespace detail;  // the OpenSSL handles

// A decimal text of at most 3 digits below 256, or nullopt.
std::optional<std::uint8_t> parse_byte(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading blank and fails on empty text. The end test refuses "12x",
  // and "256" parses but falls to the range test.
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::size_t> parse_size(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// sum limbs[i] * 2^(121 i); nullptr when a limb is not a decimal below 2^121.
BnPtr from_limbs(const std::vector<std::string>& limbs) {
  BnPtr out(BN_new());
  BnPtr limb(BN_new());
  if (!out || !limb) return nullptr;
  BN_zero(out.get());
  // Horner's scheme from the most significant limb: {"5", "3"} gives 3, is shifted by 121 bits,
  // then 5 is added, so the result is 3 * 2^121 + 5. An empty list gives zero.
  for (std::size_t i = limbs.size(); i-- > 0;) {
    const std::string& text = limbs[i];
    BIGNUM* raw = limb.get();
    // BN_dec2bn returns how many characters it used, so comparing with the text's size refuses
    // trailing garbage. 2^121 has 37 digits; the cap of 40 bounds the parsing work, and
    // BN_num_bits then makes the exact test.
    if (text.empty() || text.size() > 40 ||
        BN_dec2bn(&raw, text.c_str()) != static_cast<int>(text.size()) ||
        BN_num_bits(limb.get()) > kLimbBits || BN_lshift(out.get(), out.get(), kLimbBits) != 1 ||
        BN_add(out.get(), out.get(), limb.get()) != 1) {
      // OpenSSL's error queue belongs to the thread, so entries left here would show up in a
      // later, unrelated call.
      ERR_clear_error();
      return nullptr;
    }
  }
  return out;
}

// RS256 verification under (n, 65537), straight on OpenSSL.
bool rs256_verifies(const BIGNUM* n, std::span<const std::uint8_t> message, const BIGNUM* s) {
  if (BN_cmp(s, n) >= 0) return false;
  const int size = BN_num_bytes(n);
  std::vector<std::uint8_t> signature(static_cast<std::size_t>(size));
  // The signature must be as long as the modulus, so a short value gets leading zero bytes. With s
  // below n the number is sure to fit.
  if (BN_bn2binpad(s, signature.data(), size) != size) return false;
  BnPtr e(BN_new());
  const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!e || !bld || BN_set_word(e.get(), kSigningKeyExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return false;
  }
  // The builder refers to n and e without copying them, so both must live until this call.
  const std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from_ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(from_ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return false;
  }
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx ||
      EVP_DigestVerifyInit(ctx.get(), &pctx, ostrel::core::sha256_md(), nullptr, pkey.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

ostrel::Result<CircuitChecks> read_circuit_checks(const std::filesystem::path& templates_root) {
  const std::filesystem::path path = templates_root / kCircuitChecksFile;
  std::error_code ec;
  // A missing file means no checks are asked for. If exists itself fails, control goes on to the
  // read instead of treating the file as absent.
  if (!std::filesystem::exists(path, ec) && !ec) return CircuitChecks{};
  OSTREL_ASSIGN_OR_RETURN(const std::string text, ostrel::core::read_file(path),
                          "failed to read " + path.string());
  CircuitChecks checks;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    line = line.substr(0, line.find('#'));
    std::size_t pos = 0;
    while (pos < line.size()) {
      const std::size_t word_start = line.find_first_not_of(" \t\r", pos);
      if (word_start == std::string_view::npos) break;
      const std::size_t word_end = std::min(line.find_first_of(" \t\r", word_start), line.size());
      const std::string_view word = line.substr(word_start, word_end - word_start);
      if (word == "signature") {
        checks.signature = true;
      } else if (word == "nonce") {
        checks.nonce = true;
      } else {
        // An unknown word is an error, so a misspelt name cannot silently leave a check off.
        return ostrel::fail(
            fmt::format("unknown check `{}` in {} (known: signature, nonce)", word, path.string()));
      }
      pos = word_end;
    }
    start = end + 1;
  }
  return checks;
}

// Refusals share one message whatever the cause. The key used is the modulus inside the input;
// key_label only names it in that message.
ostrel::Status check_token_signature(const CircuitInput& input, std::string_view key_label) {
  const auto refused = [&] {
    return ostrel::fail(fmt::format("token signature does not verify under {}", key_label));
  };
  const std::optional<std::size_t> length = parse_size(input.message_length);
  // This bound comes before the reserve and the loop, both of which rely on it.
  if (!length || *length > input.message.size()) return refused();
  std::vector<std::uint8_t> message;
  message.reserve(*length);
  for (std::size_t i = 0; i < *length; ++i) {
    const std::optional<std::uint8_t> byte = parse_byte(input.message[i]);
    if (!byte) return refused();
    message.push_back(*byte);
  }
  const BnPtr n = from_limbs(input.modulus);
  const BnPtr s = from_limbs(input.signature);
  if (!n || !s || BN_is_zero(n.get())) return refused();
  if (!rs256_verifies(n.get(), message, s.get())) {
    ERR_clear_error();
    return refused();
  }
  return {};
}

ostrel::Status check_nonce_derivation(const ProofMetadata& metadata) {
  // The order of the three fields is part of the derivation: swapping them changes the digest.
  const std::string expected = encode_base64url(
      ostrel::core::sha256({metadata.ephemeral_pk, metadata.expiry_time, metadata.user_rand}));
  if (metadata.nonce != expected) {
    return ostrel::fail("nonce is not derived from ephemeral_pk, expiry_time and user_rand");
  }
  return {};
}

}  // namespace ostrel::login
