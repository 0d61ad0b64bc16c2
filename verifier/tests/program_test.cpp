// The ostrel-verify program as a black box.

#include <gtest/gtest.h>

#include <string>

#include "groth16_fixtures.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/testing/process.hpp"

namespace {

using namespace verifier_test;
using ostrel::testkit::run_process;

// The binary takes the place of argv[0], so three arguments here give main the argc of 4 that it
// requires.
ostrel::testkit::ProcessOutput run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{OSTREL_VERIFY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

TEST(Program, ValidProofsExitZeroWithOneLine) {
  for (const auto& [pub, proof] :
       {std::pair{kPublicPath, kProofPath}, {kPublic2Path, kProof2Path}}) {
    // The program takes the key, then the public inputs, then the proof.
    const auto out = run({kKeyPath, pub, proof});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, "Result: Valid proof\n");
    EXPECT_EQ(out.err, "");
  }
}

// An invalid proof is a verdict and not a failure, hence status 1 rather than 2, but its message
// still goes to standard error.
TEST(Program, InvalidProofExitsOne) {
  // The proof of one witness against the public signal of the other.
  const auto out = run({kKeyPath, kPublic2Path, kProofPath});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Result: Invalid proof\n");
}

TEST(Program, MalformedFilesExitTwoWithTheReason) {
  ostrel::testkit::TempDir dir;
  const auto bad_proof = (dir.path() / "proof.json").string();
  // pi_b and pi_c are unusable too, so the expected "pi_a" also shows that pi_a is the first
  // member reported.
  ASSERT_TRUE(ostrel::core::write_file(bad_proof, R"({"pi_b": [], "pi_c": []})").has_value());
  const auto not_json = (dir.path() / "public.json").string();
  // The array stops after the comma, so the syntax error is found at the end of the input.
  ASSERT_TRUE(ostrel::core::write_file(not_json, "[\"1\",").has_value());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> in_stderr;
  };
  // main loads the key, then the proof, then the public inputs, and stops at the first failure.
  // Each case therefore keeps the files read before the faulty one good. The expected texts are
  // fragments because full messages contain paths that vary, and the column is left open.
  const Case cases[] = {
      {"missing key",
       {(dir.path() / "nope.json").string(), kPublicPath, kProofPath},
       {"failed to load verification key from", "No such file or directory"}},
      {"proof without pi_a",
       {kKeyPath, kPublicPath, bad_proof},
       {"failed to parse proof", "pi_a", "G1 point must be an array"}},
      {"pi_b outside subgroup",
       {kKeyPath, kPublicPath, kBadSubgroupProofPath},
       {"pi_b", "point not on curve or wrong subgroup"}},
      {"public inputs not JSON",
       {kKeyPath, not_json, kProofPath},
       {"failed to parse public inputs", " at line 1 column "}},
      {"key given as proof",
       {kKeyPath, kPublicPath, kKeyPath},
       {"pi_a", "G1 point must be an array"}},
      {"too few arguments", {kKeyPath, kPublicPath}, {"usage: "}},
      {"too many arguments", {kKeyPath, kPublicPath, kProofPath, kProofPath}, {"usage: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.out, "");
    for (const auto& part : c.in_stderr) {
      EXPECT_NE(out.err.find(part), std::string::npos) << out.err;
    }
  }
}

}  // namespace
