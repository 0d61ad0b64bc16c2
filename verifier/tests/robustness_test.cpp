// Random byte-level mutations of the three files (fixed seed, bounded count):
// every variant must give a value or an error, never a crash, and a variant
// that still verifies must read as the original key, proof and inputs.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "groth16_fixtures.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/testing/process.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace {

using namespace verifier_test;
using namespace ostrel::verifier;
using namespace ostrel::formats;

#ifdef NDEBUG
constexpr int kRounds = 1500;
#else
constexpr int kRounds = 600;  // unoptimised and sanitizer builds are slower
#endif

std::string mutate(std::string s, std::mt19937_64& rng) {
  static const std::string kInteresting =
      std::string("[]{},:\"\\0123456789-+ .eE\n\t") + std::string("\0\xff\xc3\xa0", 4);
  const auto pick = [&](std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>(rng() % n);
  };
  const int count = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < count; ++k) {
    const std::size_t pos = pick(s.size() + 1);
    switch (rng() % 8) {
      case 0:  // flip one bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << (rng() % 8));
        break;
      case 1:  // replace with a structural character
        if (pos < s.size()) s[pos] = kInteresting[pick(kInteresting.size())];
        break;
      case 2:  // delete a range
        s.erase(pos, 1 + pick(16));
        break;
      case 3: {  // duplicate a range
        const std::string part = s.substr(pos, 1 + pick(64));
        s.insert(pick(s.size() + 1), part);
        break;
      }
      case 4:  // insert random bytes
        for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) {
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                   static_cast<char>(rng()));
        }
        break;
      case 5:  // truncate
        s.resize(pos);
        break;
      case 6:  // change one digit (moves a coordinate off the curve)
        for (std::size_t i = pos; i < s.size(); ++i) {
          if (s[i] >= '0' && s[i] <= '9') {
            s[i] = static_cast<char>('0' + (s[i] - '0' + 1 + pick(9)) % 10);
            break;
          }
        }
        break;
      default:  // white space or NULs at the end
        s += (rng() % 2) ? std::string(1 + pick(8), '\0') : std::string("\n  ");
        break;
    }
  }
  return s;
}

struct Outcome {
  int parse_failures = 0;
  int parsed = 0;
  int verified = 0;
};

TEST(Robustness, MutatedFilesNeverCrash) {
  const std::string originals[3] = {text_of(kKeyPath), text_of(kProofPath), text_of(kPublicPath)};
  const auto key0 = load_verification_key(kKeyPath);
  const auto proof0 = proof_from_json_str(originals[1]);
  const auto inputs0 = public_inputs_from_json_str(originals[2]);
  ASSERT_TRUE(key0 && proof0 && inputs0);
  ASSERT_EQ(verify(*key0, *inputs0, *proof0), true);

  ostrel::testkit::TempDir dir;
  const auto path = (dir.path() / "mutated.json").string();
  std::mt19937_64 rng(20240601);
  Outcome outcome[3];
  for (int round = 0; round < kRounds; ++round) {
    const int which = round % 3;
    const std::string bytes = mutate(originals[which], rng);
    ASSERT_TRUE(ostrel::core::write_file(path, bytes).has_value());
    VerificationKey key = *key0;
    Proof proof = *proof0;
    std::vector<Fr> inputs = *inputs0;
    std::string error;
    if (which == 0) {
      auto k = load_verification_key(path);
      if (k)
        key = *k;
      else
        error = k.error().message();
    } else {
      auto text = read_json_trimmed(path);
      if (!text) {
        error = text.error().message();
      } else if (which == 1) {
        auto p = proof_from_json_str(*text);
        if (p)
          proof = *p;
        else
          error = p.error().message();
      } else {
        auto in = public_inputs_from_json_str(*text);
        if (in)
          inputs = *in;
        else
          error = in.error().message();
      }
    }
    if (!error.empty()) {
      ++outcome[which].parse_failures;
      continue;
    }
    ++outcome[which].parsed;
    const auto valid = verify(key, inputs, proof);
    if (!valid) {
      EXPECT_EQ(valid.error().message(), "verification failed: malformed verifying key");
      continue;
    }
    if (*valid) {
      ++outcome[which].verified;
      // Only a change that leaves the values alone may still verify.
      EXPECT_EQ(key.alpha_1, key0->alpha_1);
      EXPECT_EQ(key.beta_2, key0->beta_2);
      EXPECT_EQ(key.gamma_2, key0->gamma_2);
      EXPECT_EQ(key.delta_2, key0->delta_2);
      EXPECT_EQ(key.ic, key0->ic);
      EXPECT_EQ(proof.pi_a, proof0->pi_a);
      EXPECT_EQ(proof.pi_b, proof0->pi_b);
      EXPECT_EQ(proof.pi_c, proof0->pi_c);
      EXPECT_EQ(inputs, *inputs0);
    }
  }
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    RecordProperty("file" + std::to_string(which),
                   std::to_string(outcome[which].parse_failures) + " refused, " +
                       std::to_string(outcome[which].parsed) + " read, " +
                       std::to_string(outcome[which].verified) + " verified");
    // Both outcomes occur, so the mutations reach the point checks.
    EXPECT_GT(outcome[which].parse_failures, kRounds / 30);
    EXPECT_GT(outcome[which].parsed, 0);
  }
}

}  // namespace
