// ostrel-prove as a black box: proofs for the example key of testdata/groth16
// and for keys made with snarkjs in this test run (prover/tests/make_test_keys.sh),
// checked with `snarkjs groth16 verify` and with ostrel-verify; wrong
// witnesses; the command line; failures that must leave no output behind.

#include <gtest/gtest.h>

#include "ostrel/testing/process.hpp"
#include "test_files.hpp"

namespace {

using namespace prover_test;
using ostrel::testkit::ProcessOutput;
using ostrel::testkit::run_process;
using ostrel::testkit::TempDir;

// Directory of the keys, witnesses and verification keys made for this test run; its path is fixed
// when the test is compiled.
const std::filesystem::path kKeys = OSTREL_PROVER_TEST_KEYS;

// Uses the copy installed under the source tree, so the Node packages must be installed there
// before these tests run.
std::string snarkjs() {
  return std::string(OSTREL_SOURCE_DIR) + "/node_modules/.bin/snarkjs";
}

// Returns the exit code and both output streams without judging them, so the same helper serves
// runs that should succeed and runs that should fail. The environment changes apply to the child
// process.
ProcessOutput prove(const std::vector<std::string>& args,
                    const ostrel::testkit::EnvChanges& env = {}) {
  std::vector<std::string> argv = {OSTREL_PROVE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env, std::chrono::seconds(120));
}

// Verifies with both independent verifiers; true when both accept, false when
// both reject (a disagreement fails the test).
bool both_verify(const std::filesystem::path& vkey, const std::filesystem::path& pub,
                 const std::filesystem::path& proof) {
  // Exit code 0 means accepted and 1 means rejected. Any other code, such as one for bad usage,
  // fails the test, so a verifier that could not do its work is not mistaken for one that rejected
  // the proof.
  const auto ours = run_process({OSTREL_VERIFY_BIN, vkey, pub, proof});
  EXPECT_TRUE(ours.exit_code == 0 || ours.exit_code == 1) << ours.err;
  const auto theirs = run_process({snarkjs(), "groth16", "verify", vkey, pub, proof}, {},
                                  std::chrono::seconds(120));
  EXPECT_TRUE(theirs.exit_code == 0 || theirs.exit_code == 1) << theirs.out << theirs.err;
  // Acceptance needs both the zero exit code and the "OK!" text, so neither sign alone counts as a
  // valid proof.
  const bool snarkjs_ok = theirs.exit_code == 0 && theirs.out.find("OK!") != std::string::npos;
  EXPECT_EQ(ours.exit_code == 0, snarkjs_ok) << "verifiers disagree:\n"
                                             << ours.out << ours.err << theirs.out << theirs.err;
  // When the verifiers disagree this returns false, but the expectation above has already failed
  // the test. A caller that expects rejection therefore cannot pass on a disagreement.
  return ours.exit_code == 0 && snarkjs_ok;
}

// Both witnesses write to the same two paths, so the second run also has to replace the files of
// the first. A successful run prints nothing on either stream.
TEST(ProverProgram, ExampleKeyProofsVerify) {
  TempDir dir;
  for (const auto& wtns : {example_wtns(), second_wtns()}) {
    const auto proof = dir.path() / "proof.json";
    const auto pub = dir.path() / "public.json";
    const auto run = prove({example_zkey(), wtns, proof, pub});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(both_verify(example_vkey(), pub, proof)) << wtns;
  }
}

TEST(ProverProgram, SnarkjsKeysWithSeveralAndNoPublicSignals) {
  struct Case {
    const char* name;
    std::size_t public_signals;
  };
  // The name selects three files that belong together: the key, its witness and its verification
  // key.
  for (const Case c : {Case{"several_public", 4}, Case{"no_public", 0}}) {
    TempDir dir;
    const auto proof = dir.path() / "proof.json";
    const auto pub = dir.path() / "public.json";
    const auto key = kKeys / (std::string(c.name) + ".zkey");
    const auto wtns = kKeys / (std::string(c.name) + ".wtns");
    // The thread count comes from the environment here, with no option on the command line.
    const auto run = prove({key, wtns, proof, pub}, {{"OSTREL_PROVER_THREADS", "2"}});
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    const std::string text = read_bytes(pub);
    const auto commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    // Counts the signals by their separators: four values have three commas. The empty list needs
    // its own case, because no commas plus one would give 1 and not 0.
    EXPECT_EQ(c.public_signals == 0 ? text == "[]" : commas + 1 == c.public_signals, true)
        << c.name << ": " << text;
    EXPECT_TRUE(both_verify(kKeys / (std::string(c.name) + ".vkey.json"), pub, proof)) << c.name;
  }
}

// Proving succeeds with exit code 0 even though the witness is wrong, since the error shows only
// when the proof is verified. Callers cannot take a written proof as evidence that the witness
// satisfies the circuit.
TEST(ProverProgram, ProofOfAWrongWitnessDoesNotVerify) {
  TempDir dir;
  // Section 2 holds the witness values, 32 bytes each, so the byte changed below is number 384,
  // the first byte of value 12. The key and the file layout stay intact, which leaves the wrong
  // value as the only cause of rejection.
  Container w = Container::parse(read_bytes(kKeys / "several_public.wtns"));
  // A bit of the range check: the witness no longer satisfies the circuit.
  w.body(2)[32 * 12] ^= 1;
  write_bytes(dir.path() / "wrong.wtns", w.serialize());
  const auto run = prove({kKeys / "several_public.zkey", dir.path() / "wrong.wtns",
                          dir.path() / "proof.json", dir.path() / "public.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_FALSE(both_verify(kKeys / "several_public.vkey.json", dir.path() / "public.json",
                           dir.path() / "proof.json"));
}

TEST(ProverProgram, ThreadSettings) {
  TempDir dir;
  const std::string proof = dir.path() / "proof.json";
  const std::string pub = dir.path() / "public.json";
  const std::vector<std::string> files = {example_zkey(), example_wtns(), proof, pub};
  // Takes the options by value and appends the four files to that copy, so options come first on
  // the command line and the shared list is not changed.
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), files.begin(), files.end());
    return options;
  };
  // Covers the long option with a separate value, the short option, and the form with an equals
  // sign.
  for (const auto& options :
       {std::vector<std::string>{"--threads", "1"}, std::vector<std::string>{"-t", "3"},
        std::vector<std::string>{"--threads=2", "--timings"}}) {
    const auto run = prove(with(options));
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }
  // Timings go to standard error, which keeps standard output empty for this option too.
  EXPECT_NE(prove(with({"--timings"})).err.find("msm_abc"), std::string::npos);
  EXPECT_EQ(prove(files, {{"OSTREL_PROVER_THREADS", "1"}}).exit_code, 0);
  for (const char* kernel : {"auto", "portable"}) {
    const auto run = prove(files, {{"OSTREL_PROVER_KERNEL", kernel}});
    ASSERT_EQ(run.exit_code, 0) << kernel << ": " << run.err;
    EXPECT_TRUE(both_verify(example_vkey(), pub, proof)) << kernel;
  }
  // Each row is a full argument list with its environment, and a part of the message it must
  // produce. Rows that build on the file list have valid files, so the setting under test is what
  // gets refused.
  const struct {
    std::vector<std::string> args;
    ostrel::testkit::EnvChanges env;
    const char* expected;
  } usage[] = {
      {with({"--threads", "0"}), {}, "invalid thread count: 0"},
      {with({"--threads=x"}), {}, "invalid thread count: x"},
      {with({"--fast"}), {}, "unknown option --fast"},
      {files, {{"OSTREL_PROVER_THREADS", "many"}}, "invalid OSTREL_PROVER_THREADS: many"},
      {files, {{"OSTREL_PROVER_KERNEL", "ifma"}}, "invalid OSTREL_PROVER_KERNEL: ifma"},
      {{files[0], files[1], files[2]}, {}, "expected 4 file arguments"},
      {{"--threads"}, {}, "missing value for --threads"},
      {files, {{"OSTREL_PROVER_TABLES", "on"}}, "invalid OSTREL_PROVER_TABLES: on"},
      {{"--precompute", files[0], files[1]}, {}, "--precompute takes 1 file argument"},
      {with({"--if-faster"}), {}, "--if-faster goes with --precompute"},
  };
  for (const auto& u : usage) {
    const auto run = prove(u.args, u.env);
    // Usage errors exit with 2, which separates them from failures while proving, which exit with
    // 1.
    EXPECT_EQ(run.exit_code, 2) << u.expected;
    EXPECT_NE(run.err.find(u.expected), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: ostrel-prove"), std::string::npos);
  }
}

// Failures exit with status 1, say why on standard error, and write nothing:
// an old proof.json stays as it was and no other file appears.
TEST(ProverProgram, FailuresWriteNothing) {
  // The inputs live in a directory of their own, so the file count below sees only what the prover
  // leaves beside its outputs.
  TempDir inputs;
  const std::string truncated = inputs.path() / "truncated.zkey";
  // The cut falls inside section 7 (B2 points, bytes 261308 to 389716 of the key).
  write_bytes(truncated, read_bytes(example_zkey()).substr(0, 300000));
  const std::string plonk = inputs.path() / "plonk.zkey";
  {
    // Changes the protocol number in section 1 from Groth16 to PLONK and leaves the lengths alone,
    // so the container still parses and the refusal comes from the protocol check.
    Container c = Container::parse(read_bytes(example_zkey()));
    put_u32(c.body(1), 0, 2);
    write_bytes(plonk, c.serialize());
  }
  // The expected texts are fragments, because full messages also contain paths. In the "key as
  // witness" row the two files are swapped, and the message is about the file in the key's place.
  const struct {
    const char* name;
    std::string zkey;
    std::string wtns;
    const char* expected;
  } cases[] = {
      {"missing key", inputs.path() / "none.zkey", example_wtns(), "Error: failed to open "},
      {"truncated key", truncated, example_wtns(), "truncated file: section 7 declares"},
      {"PLONK key", plonk, example_wtns(), "not a Groth16 key: protocol 2 (PLONK)"},
      {"key as witness", example_wtns(), example_zkey(), "not a zkey file"},
      {"witness of another circuit", example_zkey(), kKeys / "several_public.wtns",
       "but the proving key expects 1003"},
  };
  for (const auto& c : cases) {
    TempDir out;
    write_bytes(out.path() / "proof.json", "old");
    const auto run = prove({c.zkey, c.wtns, out.path() / "proof.json", out.path() / "public.json"});
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.name << ":\n" << run.err;
    EXPECT_EQ(read_bytes(out.path() / "proof.json"), "old") << c.name;
    // The old proof.json must be the only entry: a new public.json or a leftover temporary file
    // would make the count 2.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.path())) ++files;
    EXPECT_EQ(files, 1u) << c.name;
  }
  // An output directory that does not exist.
  TempDir out;
  const auto run = prove(
      {example_zkey(), example_wtns(), out.path() / "x/proof.json", out.path() / "x/public.json"});
  // The message names public.json although proof.json lies in the same missing directory, so the
  // test also fixes which output is reported.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: failed to write " + (out.path() / "x/public.json").string()),
            std::string::npos)
      << run.err;
}

// The table file beside the key: made with --precompute, used (the proof
// verifies), refused with a warning when it belongs to another key (the proof
// still verifies), and not read at all with OSTREL_PROVER_TABLES=off.
TEST(ProverProgram, TableFileBesideTheKey) {
  TempDir dir;
  // Works on a copy, because the table is written next to the key and would otherwise end up among
  // the shared test keys.
  const auto zkey = dir.path() / "several_public.zkey";
  std::filesystem::copy_file(kKeys / "several_public.zkey", zkey);
  const auto tables = dir.path() / "several_public.zkey.tables";
  const auto made = prove({"--threads", "2", "--precompute", zkey});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(made.err.find("wrote " + tables.string()), std::string::npos) << made.err;
  ASSERT_TRUE(std::filesystem::exists(tables));
  const auto vkey = kKeys / "several_public.vkey.json";
  const auto wtns = kKeys / "several_public.wtns";
  const auto proof = dir.path() / "proof.json";
  const auto pub = dir.path() / "public.json";
  for (const char* kernel : {"auto", "portable"}) {
    const auto run = prove({zkey, wtns, proof, pub}, {{"OSTREL_PROVER_KERNEL", kernel}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The table follows the default arithmetic; the portable one may refuse it.
    if (std::string_view(kernel) == "auto") {
      // Silence shows that the table was accepted, since a refused table produces a warning on
      // standard error.
      EXPECT_EQ(run.err, "");
    } else if (!run.err.empty()) {
      // Whether the portable kernel can use this table depends on the processor that made it, so
      // both silence and this one warning are accepted.
      EXPECT_NE(run.err.find("while the portable one is in use"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(both_verify(vkey, pub, proof)) << kernel;
  }
  // The table of another key in its place.
  const auto other = dir.path() / "no_public.zkey";
  std::filesystem::copy_file(kKeys / "no_public.zkey", other);
  ASSERT_EQ(prove({"--precompute", other}).exit_code, 0);
  // The rename replaces the first key's table, so the file has the expected name but holds another
  // key's content.
  std::filesystem::rename(dir.path() / "no_public.zkey.tables", tables);
  const auto foreign = prove({zkey, wtns, proof, pub});
  ASSERT_EQ(foreign.exit_code, 0) << foreign.err;
  EXPECT_NE(foreign.err.find("warning: ignoring the table file " + tables.string() + ": "),
            std::string::npos)
      << foreign.err;
  EXPECT_TRUE(both_verify(vkey, pub, proof));
  const auto off = prove({zkey, wtns, proof, pub}, {{"OSTREL_PROVER_TABLES", "off"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  // The foreign table is still in place, so the missing warning shows that the setting keeps it
  // from being looked at.
  EXPECT_EQ(off.err, "");
  EXPECT_TRUE(both_verify(vkey, pub, proof));

  // --if-faster times the MSM both ways and keeps the file only when it pays:
  // what it says and what it leaves agree.
  std::filesystem::remove(tables);
  // The old table was removed first, so a file found afterwards must come from this run.
  const auto measured = prove({"--precompute", "--if-faster", zkey});
  ASSERT_EQ(measured.exit_code, 0) << measured.err;
  const bool kept = measured.err.find("without: kept\n") != std::string::npos;
  const bool removed =
      measured.err.find("without: no gain on this processor, removed\n") != std::string::npos;
  // Comparing two booleans for inequality requires exactly one of the messages, kept or removed.
  // The timing result depends on the machine, so the test does not demand either one.
  EXPECT_NE(kept, removed) << measured.err;
  EXPECT_NE(measured.err.find("ostrel-prove: H MSM "), std::string::npos) << measured.err;
  EXPECT_EQ(std::filesystem::exists(tables), kept);
}

}  // namespace
