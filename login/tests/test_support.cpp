#include "test_support.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace ostrel::login::testkit {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string bn_param_decimal(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, "get_bn_param");
  const BnPtr owned(bn);
  char* dec = BN_bn2dec(bn);
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

namespace {

PkeyPtr public_key(const Bytes& n) {
  const BnPtr bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  const BnPtr bn_e(BN_new());
  check(bn_n && bn_e && BN_set_word(bn_e.get(), 65537) == 1, "bn");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  check(bld != nullptr, "bld");
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  const bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  check(ok, "public key");
  return PkeyPtr(raw);
}

}  // namespace

TestKey generate_key(int bits, unsigned long e) {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1, "keygen init");
  check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1, "bits");
  const BnPtr bn_e(BN_new());
  BN_set_word(bn_e.get(), e);
  check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), bn_e.get()) == 1, "pubexp");
  EVP_PKEY* raw = nullptr;
  check(EVP_PKEY_keygen(ctx.get(), &raw) == 1, "keygen");
  const PkeyPtr pkey(raw);

  TestKey key;
  {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(
        PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "pem");
    key.pem_pkcs8 = bio_text(bio.get());
  }
  {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr) == 1,
          "pem traditional");
    key.pem_traditional = bio_text(bio.get());
  }
  {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PUBKEY(bio.get(), pkey.get()) == 1, "pubkey");
    key.public_pem = bio_text(bio.get());
  }
  key.d = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  key.p = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  key.q = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  key.dmp1 = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1);
  key.dmq1 = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2);
  key.iqmp = bn_param_decimal(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  BIGNUM* n = nullptr;
  check(EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1, "n");
  const BnPtr owned(n);
  key.n.resize(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, key.n.data());
  return key;
}

const TestKey& test_key() {
  static const TestKey key = generate_key(2048, 65537);
  return key;
}

const SigningKey& test_signing_key() {
  static const SigningKey key = [] {
    auto assembled = SigningKey::from_pem(test_key().pem_pkcs8);
    check(assembled.has_value(), "test key refused");
    return std::move(*assembled);
  }();
  return key;
}

std::optional<Bytes> openssl_base64url_decode(std::string_view text) {
  std::string b64(text);
  for (char& c : b64) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return std::nullopt;
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  Bytes out(b64.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string openssl_base64url_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string openssl_base64url_encode(const Bytes& bytes) {
  return openssl_base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool verify_rs256(std::string_view jwt, const Bytes& n) {
  const std::size_t last_dot = jwt.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view signing_input = jwt.substr(0, last_dot);
  const auto signature = openssl_base64url_decode(jwt.substr(last_dot + 1));
  if (!signature) return false;
  const PkeyPtr pkey = public_key(n);
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()),
                          signing_input.size()) == 1;
}

std::string token_part(std::string_view jwt, int index) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = jwt.find('.', start) + 1;
  const std::size_t end = jwt.find('.', start);
  const auto bytes = openssl_base64url_decode(jwt.substr(start, end - start));
  check(bytes.has_value(), "token part");
  return std::string(bytes->begin(), bytes->end());
}

std::string bn_decimal(const Bytes& big_endian) {
  const BnPtr bn(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
  char* dec = BN_bn2dec(bn.get());
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

std::vector<std::string> oracle_limbs(const Bytes& big_endian) {
  const BnPtr v(BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr));
  std::vector<std::string> out;
  while (!BN_is_zero(v.get())) {
    const BnPtr limb(BN_dup(v.get()));
    BN_mask_bits(limb.get(), 121);
    char* s = BN_bn2dec(limb.get());
    out.emplace_back(s);
    OPENSSL_free(s);
    BN_rshift(v.get(), v.get(), 121);
  }
  if (out.empty()) out.emplace_back("0");
  return out;
}

std::vector<std::string> oracle_packed(const Bytes& little_endian) {
  if (little_endian.empty()) return {"0"};
  const Bytes be(little_endian.rbegin(), little_endian.rend());
  const BnPtr v(BN_bin2bn(be.data(), static_cast<int>(be.size()), nullptr));
  std::vector<std::string> out;
  for (std::size_t k = 0; k < (little_endian.size() + 30) / 31; ++k) {
    const BnPtr part(BN_dup(v.get()));
    BN_mask_bits(part.get(), 248);
    char* s = BN_bn2dec(part.get());
    out.emplace_back(s);
    OPENSSL_free(s);
    BN_rshift(v.get(), v.get(), 248);
  }
  return out;
}

Bytes oracle_sha256(std::string_view bytes) {
  Bytes out(32);
  unsigned len = 0;
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) == 1,
        "digest");
  return out;
}

}  // namespace ostrel::login::testkit
