/*
 * Turns an RSA private key, given as PEM or as three decimal lines, into a checked SigningKey and
 * signs messages with it. Both formats are reduced to d, p and q, from which SigningKey::assemble
 * rebuilds the other values and runs OpenSSL's key check before a key is handed out. The file
 * loader reads into a buffer that is wiped afterwards and lets from_file_text choose the format.
 * Failing OpenSSL calls have their queued errors cleared, so that a later failure does not report
 * an old reason.
 */
#include "ostrel/login/signing_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "openssl_handles.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"

namespace ostrel::login {

namespace {

using namespace detail;  // the OpenSSL handles

// Bounds key files, PEM text and each decimal number; lengths within it also fit the `int` that
// the OpenSSL calls work with.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// A copy of secret text that is wiped when it goes away.
class SecretBuffer {
 public:
  // The size is fixed here: a vector that grew would move its contents and free the old block
  // without wiping it.
  explicit SecretBuffer(std::size_t capacity) : bytes_(capacity) {}
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be freed.
  ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  char* data() { return bytes_.data(); }
  [[nodiscard]] std::size_t capacity() const { return bytes_.size(); }

 private:
  std::vector<char> bytes_;
};

// The reason of the oldest queued OpenSSL error (which names the first thing
// that went wrong), or `fallback`; the queue is emptied either way.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      // Not every code has a reason text; the generic form with the error number is used then.
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// Accepts plain decimal digits only, with no sign, blank or empty text. Every failure gives the
// same message, which keeps the digits of a secret out of error texts.
ostrel::Result<BnPtr> parse_decimal(std::string_view digits) {
  const auto bad = [] {
    return ostrel::invalid_argument("failed to parse decimal big integer");
  };
  if (digits.empty() || digits.size() > kMaxKeyFileSize) return bad();
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  // BN_dec2bn needs a terminated string, which a view does not promise, hence the extra byte and
  // the wiped copy.
  SecretBuffer text(digits.size() + 1);
  std::copy(digits.begin(), digits.end(), text.data());
  text.data()[digits.size()] = '\0';
  // Allocated up front because BN_dec2bn would make an ordinary number if handed a null one. Given
  // an existing number it fills that one, so the pointer held by `owned` stays valid.
  BIGNUM* bn = BN_secure_new();
  if (bn == nullptr) return bad();
  BnPtr owned(bn);
  // The return value is the count of characters parsed, so anything but the full length means
  // failure or a partial parse.
  if (BN_dec2bn(&bn, text.data()) != static_cast<int>(digits.size())) {
    ERR_clear_error();
    return bad();
  }
  return owned;
}

// Returns null when the key has no such parameter, which from_pem uses to test for a third prime.
// With `bn` null on entry OpenSSL allocates the number, and the caller owns it.
BnPtr get_bn_param(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return BnPtr(bn);
}

// A private component of the key, copied into a big number marked secure:
// OpenSSL then keeps its copies for the assembled key in memory that it
// clears when it frees it (the parameter block among them), whereas the
// plain copy it hands out here would be freed as it is. The plain copy is
// cleared on release (BnPtr).
BnPtr get_secret_bn_param(const EVP_PKEY* pkey, const char* name) {
  const BnPtr plain = get_bn_param(pkey, name);
  if (!plain) return nullptr;
  BnPtr secret(BN_secure_new());
  if (!secret || BN_copy(secret.get(), plain.get()) == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  return secret;
}

int no_passphrase(char*, int, int, void*) {
  return -1;  // never prompt: an encrypted key is refused
}

// Newlines are not in the set because the caller has already split on them; '\r' is, so files with
// CRLF line ends work.
std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Builds the key from borrowed numbers, which the caller still frees. The public exponent is not
// an input: it is always kSigningKeyExponent, and a `d` that does not match it fails the check at
// the end. In toy numbers, p = 11, q = 3, d = 7 give n = 33 and the CRT values 7 mod 10 = 7, 7 mod
// 2 = 1 and 3^-1 mod 11 = 4.
ostrel::Result<SigningKey> SigningKey::assemble(const BIGNUM* d, const BIGNUM* p, const BIGNUM* q) {
  const auto openssl_failure = [](std::string_view what) {
    return ostrel::internal(take_openssl_error(what));
  };
  // The scratch numbers of the context see values derived from d, p and q, so they are secure too.
  // Only `n` and `e` are plain, being public.
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  BnPtr n(BN_new()), e(BN_new()), pm1(BN_secure_new()), qm1(BN_secure_new()), dmp1(BN_secure_new()),
      dmq1(BN_secure_new()), iqmp(BN_secure_new());
  if (!ctx || !n || !e || !pm1 || !qm1 || !dmp1 || !dmq1 || !iqmp) {
    return openssl_failure("out of memory");
  }
  if (BN_mul(n.get(), p, q, ctx.get()) != 1)
    return openssl_failure("failed to compute the modulus");
  // Two primes of half the size can still fall a bit short: 5 * 5 = 25 has 5 bits, 5 * 7 = 35 has
  // 6. This is reported as bad input, before the CRT work starts.
  if (BN_num_bits(n.get()) != kSigningKeyBits) {
    return ostrel::invalid_argument(
        fmt::format("token-signing key modulus must be {} bits, found {}", kSigningKeyBits,
                    BN_num_bits(n.get())));
  }
  // The CRT values: d mod (p-1), d mod (q-1), q^-1 mod p. OpenSSL 3.0 does not
  // derive them itself, and without them every signature would take the slow
  // path through d.
  if (BN_is_zero(p) || BN_is_zero(q) || BN_copy(pm1.get(), p) == nullptr ||
      BN_copy(qm1.get(), q) == nullptr || BN_sub_word(pm1.get(), 1) != 1 ||
      BN_sub_word(qm1.get(), 1) != 1 || BN_is_zero(pm1.get()) || BN_is_zero(qm1.get()) ||
      BN_mod(dmp1.get(), d, pm1.get(), ctx.get()) != 1 ||
      BN_mod(dmq1.get(), d, qm1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(iqmp.get(), q, p, ctx.get()) == nullptr ||
      BN_set_word(e.get(), kSigningKeyExponent) != 1) {
    return openssl_failure("failed to derive the RSA CRT values");
  }

  const std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to these numbers and reads them only in OSSL_PARAM_BLD_to_param, so
  // they must all live until that call.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()) != 1) {
    return openssl_failure("failed to assemble the RSA key");
  }
  const std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> from_ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Stays null unless EVP_PKEY_fromdata succeeds, and the shared pointer takes ownership right
  // after.
  EVP_PKEY* raw = nullptr;
  if (!params || !from_ctx || EVP_PKEY_fromdata_init(from_ctx.get()) != 1 ||
      EVP_PKEY_fromdata(from_ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return openssl_failure("failed to assemble the RSA key");
  }
  std::shared_ptr<EVP_PKEY> pkey(raw, PkeyFree{});

  // Full check: primes, n = p*q, d*e = 1 mod lcm(p-1, q-1), CRT values.
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check_ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // `n` and the CRT values were computed here and agree with p and q by construction, so this step
  // is what catches a wrong `d` or a factor that is not prime.
  if (!check_ctx || EVP_PKEY_check(check_ctx.get()) != 1) {
    return openssl_failure("RSA key check failed");
  }

  // Big-endian without leading zeros; the bit-length check above has already fixed its size.
  auto modulus = std::make_shared<Bytes>(static_cast<std::size_t>(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), modulus->data());
  return SigningKey(std::move(pkey), std::move(modulus));
}

ostrel::Result<SigningKey> SigningKey::from_decimal(std::string_view d, std::string_view p,
                                                    std::string_view q) {
  OSTREL_ASSIGN_OR_RETURN(auto bd, parse_decimal(d));
  OSTREL_ASSIGN_OR_RETURN(auto bp, parse_decimal(p));
  OSTREL_ASSIGN_OR_RETURN(auto bq, parse_decimal(q));
  return assemble(bd.get(), bp.get(), bq.get());
}

// Takes only d, p and q from the parsed key; the modulus and CRT values stored in the PEM are left
// behind and computed anew by assemble.
ostrel::Result<SigningKey> SigningKey::from_pem(std::string_view pem) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio || pem.size() > kMaxKeyFileSize)
    return ostrel::invalid_argument("not a PEM RSA private key");
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, &no_passphrase, nullptr, nullptr, nullptr));
  if (!pkey) {
    return ostrel::invalid_argument("not a PEM RSA private key",
                                    ostrel::Error(take_openssl_error("unreadable PEM data")));
  }
  if (!EVP_PKEY_is_a(pkey.get(), "RSA"))
    return ostrel::invalid_argument("not a PEM RSA private key");
  // Has to be checked here, since assemble writes its own exponent and would not see the one in
  // the file.
  const BnPtr e = get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!e || !BN_is_word(e.get(), kSigningKeyExponent)) {
    return ostrel::invalid_argument(
        fmt::format("token-signing key public exponent must be {}", kSigningKeyExponent));
  }
  // assemble computes n as p * q, which would not be the modulus of a key with more primes.
  if (get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR3)) {
    return ostrel::invalid_argument("token-signing key must have exactly two primes");
  }
  const BnPtr d = get_secret_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  const BnPtr p = get_secret_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  const BnPtr q = get_secret_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!d || !p || !q) return ostrel::invalid_argument("PEM key lacks d, p or q");
  return assemble(d.get(), p.get(), q.get());
}

// A PEM marker anywhere selects PEM, so text may precede it. Otherwise the lines must be d, p and
// q in that order; blank lines are dropped at the end only, and one before or between the numbers
// makes the count wrong.
ostrel::Result<SigningKey> SigningKey::from_file_text(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos) return from_pem(text);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A missing newline becomes the text's size, and `end + 1` then passes it and ends the loop.
  // "d\np\nq\n" gives four lines, the last one empty and removed below.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(trim_blanks(text.substr(start, end - start)));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 3) {
    return ostrel::invalid_argument(
        "expected a PEM RSA private key or three decimal lines (d, p, q)");
  }
  return from_decimal(lines[0], lines[1], lines[2]);
}

// Read and parse failures are wrapped in an error that names the path and keeps the cause; an
// error from open_private_file is passed on as it is.
ostrel::Result<SigningKey> load_signing_key_file(const std::filesystem::path& path) {
  const auto read_failure = [&](int err) {
    return ostrel::failed_precondition("failed to read token-signing key file: " + path.string(),
                                       ostrel::os_error(err));
  };
  const auto invalid = [&](ostrel::Error cause) {
    return ostrel::failed_precondition("invalid token-signing key file: " + path.string(),
                                       std::move(cause));
  };
  OSTREL_ASSIGN_OR_RETURN(const int fd,
                          ostrel::core::open_private_file(path, "token-signing key file"));
  // The extra byte reveals an oversized file without asking for its size: 65536 bytes pass, 65537
  // are refused.
  SecretBuffer buf(kMaxKeyFileSize + 1);
  // The descriptor is closed before the result is examined, so neither outcome of the read leaves
  // it open.
  const auto read = ostrel::core::read_full(fd, std::span(buf.data(), buf.capacity()));
  ::close(fd);
  if (!read) return read_failure(read.error());
  const std::size_t size = *read;
  if (size > kMaxKeyFileSize) return invalid(ostrel::Error("key file is larger than 64 KiB"));
  // The view points into `buf`; the key is built from parsed numbers, so it outlives the wipe.
  auto key = SigningKey::from_file_text(std::string_view(buf.data(), size));
  if (!key) return invalid(std::move(key).error());
  return key;
}

// Turns the null that stands for "not configured" into an error. The pointer handed back is the
// caller's own, with no change of ownership.
ostrel::Result<const SigningKey*> require_signing_key(const SigningKey* key) {
  if (key == nullptr) {
    return ostrel::failed_precondition("token-signing key is not configured");
  }
  return key;
}

// An unset variable is no error and gives an empty optional, whereas a variable naming an unusable
// file fails.
ostrel::Result<std::optional<SigningKey>> signing_key_from_env(const EnvLookup& env) {
  const std::optional<std::string> file = env(kSigningKeyFileVar);
  if (!file) return std::optional<SigningKey>();
  OSTREL_ASSIGN_OR_RETURN(SigningKey key, load_signing_key_file(*file));
  return std::optional<SigningKey>(std::move(key));
}

// Signs with SHA-256 and PKCS#1 v1.5 padding, which is JWT's RS256. That padding has no random
// part, so the same key and message give the same signature.
ostrel::Result<Bytes> rsa_sign(const SigningKey& key, std::span<const std::uint8_t> message) {
  const auto failed = [] {
    ERR_clear_error();
    return ostrel::internal("signature operation failed");
  };
  EVP_PKEY* pkey = key.native_handle();
  // The size is the upper bound for a signature; zero stands for a missing handle and fails like
  // an unusable size.
  const int size = pkey != nullptr ? EVP_PKEY_get_size(pkey) : 0;
  if (size <= 0) return failed();
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  // `pctx` is set by EVP_DigestSignInit, so the padding can only be chosen after it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, ostrel::core::sha256_md(), nullptr, pkey) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return failed();
  }
  Bytes signature(static_cast<std::size_t>(size));
  // Goes in as the room available and comes out as the bytes written, to which the buffer is then
  // cut.
  std::size_t length = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) {
    return failed();
  }
  signature.resize(length);
  return signature;
}

}  // namespace ostrel::login
