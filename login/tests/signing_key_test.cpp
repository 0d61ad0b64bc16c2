#include "ostrel/login/signing_key.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <map>
#include <thread>

#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::login::Bytes;
using ostrel::login::SigningKey;
using ostrel::login::testkit::test_key;
using ostrel::login::testkit::TestKey;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Key files are private to their owner (mode 0600), as the loader requires.
void write(const fs::path& path, std::string_view text) {
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string decimal_file(const TestKey& k, std::string_view eol = "\n") {
  return k.d + std::string(eol) + k.p + std::string(eol) + k.q + std::string(eol);
}

// The whole error chain as the fatal report prints it.
std::string report(const ostrel::Error& e) {
  return ostrel::fatal_report(e);
}

// True when `text` shows any of the key's secret numbers (or a long run of them).
bool leaks_key(std::string_view text, const TestKey& k) {
  for (const std::string* secret : {&k.d, &k.p, &k.q}) {
    if (text.find(secret->substr(0, 12)) != std::string_view::npos) return true;
  }
  return false;
}

std::string encrypted_pem(const TestKey& k) {
  BIO* in = BIO_new_mem_buf(k.pem_pkcs8.data(), static_cast<int>(k.pem_pkcs8.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  PEM_write_bio_PrivateKey(out, pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return text;
}

std::string ec_pem() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  return text;
}

TEST(SigningKey, EveryFileFormAssemblesTheSameKey) {
  const TestKey& k = test_key();
  const std::map<std::string, std::string> forms = {
      {"pkcs8", k.pem_pkcs8},
      {"traditional", k.pem_traditional},
      {"decimal", decimal_file(k)},
      {"decimal-crlf-blanks", "  " + k.d + " \r\n\t" + k.p + "\r\n" + k.q + "\r\n\r\n"},
      {"decimal-no-final-newline", k.d + "\n" + k.p + "\n" + k.q},
      {"decimal-primes-swapped", k.d + "\n" + k.q + "\n" + k.p + "\n"},
  };
  ostrel::testkit::TempDir tmp;
  std::optional<Bytes> first_signature;
  for (const auto& [name, text] : forms) {
    write(tmp.path() / name, text);
    const auto key = ostrel::login::load_signing_key_file(tmp.path() / name);
    ASSERT_TRUE(key) << name << ": " << report(key.error());
    EXPECT_EQ(key->modulus(), k.n) << name;
    const auto sig = ostrel::login::rsa_sign(*key, bytes_of("message"));
    ASSERT_TRUE(sig) << name;
    EXPECT_EQ(sig->size(), 256u);
    // PKCS#1 v1.5 is deterministic: every form signs alike.
    if (!first_signature) first_signature = *sig;
    EXPECT_EQ(*sig, *first_signature) << name;
  }
}

TEST(SigningKey, CrtValuesAreDerivedLikeOpenSslKeyGeneration) {
  const TestKey& k = test_key();
  const auto key = SigningKey::from_decimal(k.d, k.p, k.q);
  ASSERT_TRUE(key);
  using ostrel::login::testkit::bn_param_decimal;
  EXPECT_EQ(bn_param_decimal(key->native_handle(), OSSL_PKEY_PARAM_RSA_EXPONENT1), k.dmp1);
  EXPECT_EQ(bn_param_decimal(key->native_handle(), OSSL_PKEY_PARAM_RSA_EXPONENT2), k.dmq1);
  EXPECT_EQ(bn_param_decimal(key->native_handle(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1), k.iqmp);
  EXPECT_EQ(bn_param_decimal(key->native_handle(), OSSL_PKEY_PARAM_RSA_E), "65537");
}

TEST(SigningKey, BadFilesAreRefusedWithoutShowingTheKey) {
  const TestKey& k = test_key();
  const TestKey small = ostrel::login::testkit::generate_key(1024, 65537);
  const TestKey e3 = ostrel::login::testkit::generate_key(2048, 3);
  const std::string lines = "expected a PEM RSA private key or three decimal lines (d, p, q)";
  const std::string parse = "failed to parse decimal big integer";
  const std::string not_rsa = "not a PEM RSA private key";
  // p with its last digit made 0: the product is still 2048 bits, but no prime.
  std::string p_even = k.p;
  p_even.back() = '0';
  std::string d_changed = k.d;
  d_changed.back() = d_changed.back() == '1' ? '3' : '1';
  struct Case {
    std::string name, text, cause;  // empty cause: any OpenSSL reason
  };
  const std::vector<Case> cases = {
      {"empty", "", lines},
      {"two-lines", k.d + "\n" + k.p + "\n", lines},
      {"four-lines", decimal_file(k) + "7\n", lines},
      {"blank-middle-line", k.d + "\n\n" + k.q + "\n", parse},
      {"letter-in-d", "12a4" + k.d + "\n" + k.p + "\n" + k.q + "\n", parse},
      {"negative-p", k.d + "\n-" + k.p + "\n" + k.q + "\n", parse},
      {"plus-q", k.d + "\n" + k.p + "\n+" + k.q + "\n", parse},
      {"hex-q", k.d + "\n" + k.p + "\n0x" + k.q + "\n", parse},
      {"inner-blank", k.d + "\n" + k.p.substr(0, 10) + " " + k.p.substr(10) + "\n" + k.q + "\n",
       parse},
      {"small-decimal", decimal_file(small),
       "token-signing key modulus must be 2048 bits, found 1024"},
      {"small-pem", small.pem_pkcs8, "token-signing key modulus must be 2048 bits, found 1024"},
      {"exponent-3", e3.pem_pkcs8, "token-signing key public exponent must be 65537"},
      {"encrypted", encrypted_pem(k), not_rsa},
      {"public-key", k.public_pem, not_rsa},
      {"ec-key", ec_pem(), not_rsa},
      {"broken-pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", not_rsa},
      {"p-not-prime", k.d + "\n" + p_even + "\n" + k.q + "\n", ""},
      {"d-wrong", d_changed + "\n" + k.p + "\n" + k.q + "\n", ""},
      {"zero-p", k.d + "\n0\n" + k.q + "\n",
       "token-signing key modulus must be 2048 bits, found 0"},
      {"too-large", std::string(65 * 1024, '1'), "key file is larger than 64 KiB"},
  };
  ostrel::testkit::TempDir tmp;
  for (const Case& c : cases) {
    const fs::path path = tmp.path() / c.name;
    write(path, c.text);
    const auto key = ostrel::login::load_signing_key_file(path);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), "invalid token-signing key file: " + path.string()) << c.name;
    ASSERT_NE(key.error().cause(), nullptr) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(key.error().cause()->message(), c.cause) << c.name;
    }
    EXPECT_FALSE(key.error().cause()->message().empty()) << c.name;
    EXPECT_FALSE(leaks_key(report(key.error()), k)) << c.name << "\n" << report(key.error());
  }
}

TEST(SigningKey, UnreadableFiles) {
  ostrel::testkit::TempDir tmp;
  for (const fs::path& path : {tmp.path() / "missing", tmp.path()}) {
    const auto key = ostrel::login::load_signing_key_file(path);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "failed to read token-signing key file: " + path.string());
    ASSERT_NE(key.error().cause(), nullptr);
  }
  const auto missing = ostrel::login::load_signing_key_file(tmp.path() / "missing");
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

// Like ssh and PostgreSQL: a key file that group or others may access is
// refused before it is read, with the file and the fix in the report.
TEST(SigningKey, FilesOpenToGroupOrOthersAreRefused) {
  ostrel::testkit::TempDir tmp;
  const fs::path path = tmp.path() / "key.pem";
  write(path, test_key().pem_pkcs8);
  const struct {
    fs::perms mode;
    bool accepted;
  } cases[] = {
      {fs::perms(0600), true},  {fs::perms(0400), true},  {fs::perms(0700), true},
      {fs::perms(0640), false}, {fs::perms(0604), false}, {fs::perms(0644), false},
      {fs::perms(0620), false}, {fs::perms(0602), false}, {fs::perms(0610), false},
      {fs::perms(0601), false}, {fs::perms(0666), false},
  };
  for (const auto& c : cases) {
    fs::permissions(path, c.mode);
    const auto key = ostrel::login::load_signing_key_file(path);
    const auto mode = static_cast<unsigned>(c.mode);
    EXPECT_EQ(key.has_value(), c.accepted) << std::oct << mode;
    if (c.accepted || key) continue;
    EXPECT_EQ(key.error().message(), "unprotected token-signing key file: " + path.string());
    EXPECT_EQ(key.error().causes(),
              std::vector<std::string>{fmt::format(
                  "its permissions {:04o} let group or others access it; run `chmod 600 {}`", mode,
                  path.string())});
  }
  // Only the file's own permissions count; the check is made on the opened
  // file, so a link to a protected file is fine.
  fs::permissions(path, fs::perms(0600));
  fs::create_symlink(path, tmp.path() / "link");
  EXPECT_TRUE(ostrel::login::load_signing_key_file(tmp.path() / "link"));
  fs::permissions(path, fs::perms(0644));
  EXPECT_FALSE(ostrel::login::load_signing_key_file(tmp.path() / "link"));
}

TEST(SigningKey, RequiredKeyIsTheGivenOne) {
  const auto none = ostrel::login::require_signing_key(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "token-signing key is not configured");
  EXPECT_EQ(none.error().code(), ostrel::ErrorCode::kFailedPrecondition);
  const ostrel::login::SigningKey& given = ostrel::login::testkit::test_signing_key();
  const auto key = ostrel::login::require_signing_key(&given);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, &given);
  EXPECT_EQ((*key)->modulus(), test_key().n);
}

TEST(SigningKey, FromEnvironment) {
  ostrel::testkit::TempDir tmp;
  write(tmp.path() / "key.pem", test_key().pem_pkcs8);
  write(tmp.path() / "bad", "1\n2\n");
  std::map<std::string, std::string, std::less<>> vars;
  const ostrel::login::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };

  const auto unset = ostrel::login::signing_key_from_env(env);
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->has_value());

  vars["OSTREL_JWT_SIGNING_KEY_FILE"] = (tmp.path() / "key.pem").string();
  const auto loaded = ostrel::login::signing_key_from_env(env);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->modulus(), test_key().n);

  struct Case {
    std::string value, message;
  };
  const Case bad[] = {
      {(tmp.path() / "bad").string(),
       "invalid token-signing key file: " + (tmp.path() / "bad").string()},
      {(tmp.path() / "nope").string(),
       "failed to read token-signing key file: " + (tmp.path() / "nope").string()},
      {"", "failed to read token-signing key file: "},
  };
  for (const Case& c : bad) {
    vars["OSTREL_JWT_SIGNING_KEY_FILE"] = c.value;
    const auto status = ostrel::login::signing_key_from_env(env);
    ASSERT_FALSE(status) << c.value;
    EXPECT_EQ(status.error().message(), c.message);
  }

  vars.clear();
  const auto cleared = ostrel::login::signing_key_from_env(env);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_value());
}

TEST(RsaSign, VerifiesWithTheOpenSslCommandLine) {
  const TestKey& k = test_key();
  const auto key = SigningKey::from_decimal(k.d, k.p, k.q);
  ASSERT_TRUE(key);
  ostrel::testkit::TempDir tmp;
  const std::string message = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0";
  const auto sig = ostrel::login::rsa_sign(*key, bytes_of(message));
  ASSERT_TRUE(sig);
  write(tmp.path() / "msg", message);
  write(tmp.path() / "sig", std::string(sig->begin(), sig->end()));
  write(tmp.path() / "pub.pem", k.public_pem);
  const auto verify = [&](const char* msg_file) {
    return ostrel::testkit::run_process(
        {"openssl", "dgst", "-sha256", "-verify", (tmp.path() / "pub.pem").string(), "-signature",
         (tmp.path() / "sig").string(), (tmp.path() / msg_file).string()});
  };
  const auto ok = verify("msg");
  EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("Verified OK"), std::string::npos);
  write(tmp.path() / "other", message + "x");
  EXPECT_NE(verify("other").exit_code, 0);
}

TEST(RsaSign, SignsConcurrentlyFromManyThreads) {
  const ostrel::login::SigningKey& shared_key = ostrel::login::testkit::test_signing_key();
  std::vector<std::thread> threads;
  std::atomic<int> verified{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string msg = "m" + std::to_string(t) + "." + std::to_string(i);
        const auto sig = ostrel::login::rsa_sign(shared_key, bytes_of(msg));
        if (sig && ostrel::login::testkit::verify_rs256(
                       msg + "." + ostrel::login::encode_base64url(*sig), test_key().n)) {
          ++verified;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(verified.load(), 40);
}

}  // namespace
