// Token issuance and circuit-input assembly against a bare RSA-2048 signature.
//
// Run pinned to one core, with repetitions interleaved against host noise:
//   taskset -c 0 build/release/shared/ostrel_login_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// After the usual table it prints each operation's time as a multiple of the
// bare signature measured in the same run.

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/login/token.hpp"

namespace {

using ostrel::login::JwtComponents;

// Filled once by set_up() before the benchmarks run and only read by them. main() frees this one
// after the last benchmark; the other globals clean up after themselves.
EVP_PKEY* g_pkey = nullptr;                      // OpenSSL's own key object for the bare signature
std::string g_signing_input;                     // of a typical token
std::string g_token;                             // a typical (component-mode) token
// Empty until set_up() succeeds. The benchmarks dereference it without a check, so set_up() has to
// come first.
std::optional<ostrel::login::SigningKey> g_key;  // the library's key, passed to every call

void die(const char* what) {
  std::fprintf(stderr, "login_bench: %s\n", what);
  std::exit(1);
}

// Gives OpenSSL and the library the same RSA key, passed across as PEM, so the ratios compare work
// on one modulus. Any failure it detects ends the process before anything is timed.
void set_up() {
  g_pkey = EVP_RSA_gen(2048);
  if (g_pkey == nullptr) die("key generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, g_pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // Points `data` into the BIO's own buffer without copying, so the BIO must stay alive until
  // from_pem has parsed the text.
  const long len = BIO_get_mem_data(bio, &data);
  auto key =
      ostrel::login::SigningKey::from_pem(std::string_view(data, static_cast<std::size_t>(len)));
  BIO_free(bio);
  if (!key) die("the library refused the generated key");
  g_key = std::move(*key);

  JwtComponents record = JwtComponents::defaults();
  record.email = "alice@example.com";
  const auto issued = ostrel::login::generate_jwt_from_components(
      &*g_key, record.email, record.ephemeral_pk, record.user_rand, record.expiry_time);
  if (!issued) die("issuance failed");
  g_token = issued->jwt;
  // A compact JWT is header.payload.signature and the signature covers all before the last dot:
  // "h.p.s" gives "h.p".
  g_signing_input = g_token.substr(0, g_token.rfind('.'));
}

void BM_BareRsa2048Signature(benchmark::State& state) {
  // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
  unsigned char sig[256];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Capacity on the way in, signature length on the way out, so it is set afresh for each call.
    std::size_t len = sizeof sig;
    // `pctx` belongs to `ctx` and is released with it; it must not be freed separately.
    if (EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, g_pkey) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(ctx, sig, &len,
                       reinterpret_cast<const unsigned char*>(g_signing_input.data()),
                       g_signing_input.size()) != 1) {
      // SkipWithError does not leave the loop body, so the context below is still freed.
      state.SkipWithError("signature failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_BareRsa2048Signature)->Unit(benchmark::kMicrosecond);

void BM_GenerateJwtFromNonce(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ostrel::login::generate_jwt_from_nonce(
        &*g_key, "y61XU9Um0M6vJSBDDlN_0gZXgWbJHdHx0SzWK6oEhhI", std::nullopt);
    if (!r) state.SkipWithError("issuance failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GenerateJwtFromNonce)->Unit(benchmark::kMicrosecond);

void BM_GenerateJwtFromComponents(benchmark::State& state) {
  const JwtComponents d = JwtComponents::defaults();
  for (auto _ : state) {
    auto r = ostrel::login::generate_jwt_from_components(
        &*g_key, "alice@example.com", d.ephemeral_pk, d.user_rand, d.expiry_time);
    if (!r) state.SkipWithError("issuance failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GenerateJwtFromComponents)->Unit(benchmark::kMicrosecond);

void BM_IntoArtifacts(benchmark::State& state) {
  const JwtComponents d = JwtComponents::defaults();
  const ostrel::login::ProofGenerationRequest request{g_token,
                                                      std::string("alice@example.com"),
                                                      d.ephemeral_pk,
                                                      d.user_rand,
                                                      d.expiry_time,
                                                      d.address_salt,
                                                      d.authority_account};
  for (auto _ : state) {
    // into_artifacts is called on an rvalue, so each iteration hands over a fresh copy; the time
    // of that copy is part of the result.
    auto copy = request;
    auto r = std::move(copy).into_artifacts(&*g_key);
    if (!r) state.SkipWithError("assembly failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IntoArtifacts)->Unit(benchmark::kMicrosecond);

// Console output plus each benchmark's mean time per iteration, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows (mean, median, stddev) also arrive here with --benchmark_repetitions and
      // would distort the medians if mixed with the raw runs.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // The function name is the same for every repetition, so they gather under one key. The time
      // is in the benchmark's own unit; all here use microseconds, which lets the ratios divide
      // directly.
      times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
    }
  }
  // The median time of each benchmark over its repetitions.
  [[nodiscard]] std::map<std::string, double> medians() const {
    std::map<std::string, double> out;
    // Taken by value, because sorting must not reorder the stored times in a const method.
    for (auto [name, times] : times_) {
      std::sort(times.begin(), times.end());
      const std::size_t n = times.size();
      // Five repetitions take times[2]; four average times[1] and times[2]. A list is never empty,
      // since its key is created by the first push_back.
      out[name] = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so whatever remains is a mistake; stopping here
  // avoids generating a key for nothing.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_up();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  EVP_PKEY_free(g_pkey);
  const auto t = reporter.medians();
  const auto bare = t.find("BM_BareRsa2048Signature");
  // A --benchmark_filter can leave out the bare signature, and then there is no base to divide by;
  // the usual table has already been printed.
  if (bare == t.end() || bare->second <= 0) return 0;
  std::printf(
      "\nMedian time as a multiple of the bare signature (targets: issuance <= 1.15, "
      "into_artifacts <= 0.25)\n");
  // The bare signature is listed too, as 1.000.
  for (const auto& [name, time] : t)
    std::printf("  %-32s %6.3f\n", name.c_str(), time / bare->second);
  return 0;
}
