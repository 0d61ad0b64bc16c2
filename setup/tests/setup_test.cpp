// ostrel-setup end to end on small circuits compiled here with circom: the
// keys must work with snarkjs's prover and verifier and with our verifier,
// snarkjs must export the same verification key from the `.zkey`, and bad
// `.r1cs` files must be refused without leaving files behind.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "key_check.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/setup/setup.hpp"
#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ostrel::testkit::run_process;
using ostrel::testkit::TempDir;
using namespace ostrel::setup::testkit;

struct Circuit {
  // Also the base name of the .circom, .r1cs and _js outputs and the suffix of the gtest name, so
  // it must be unique and use just letters, digits and underscores.
  std::string name;
  std::string source;
  std::string input;
  // Outputs plus public inputs, without the constant wire 0. The key test uses n_public + 1 as the
  // index of the first private wire.
  std::uint32_t n_public;
  // Constraints plus n_public plus 1, rounded up to a power of two: 6 + 4 + 1 = 11 gives 16 for
  // the first circuit.
  std::uint32_t domain_size;  // what snarkjs's `zkey new` would choose
};

// Test names show the circuit's name only.
void PrintTo(const Circuit& circuit, std::ostream* os) {
  *os << circuit.name;
}

// Outputs (c, d) and public inputs (a, k): four public signals, 6 constraints.
const Circuit kSeveralPublic = {"several", R"(pragma circom 2.0.0;
template Several(n) {
  signal input a;
  signal input b;
  signal input k;
  signal output c;
  signal output d;
  signal x[n];
  x[0] <== a * b;
  for (var i = 1; i < n; i++) { x[i] <== x[i-1] * x[i-1] + k; }
  c <== x[n-1];
  d <== a + b * 3;
}
component main {public [a, k]} = Several(5);
)",
                                R"({"a": "3", "b": "5", "k": "7"})", 4, 16};

// No output and no public input: the verification key has only IC[0].
const Circuit kNoPublic = {"nopublic", R"(pragma circom 2.0.0;
template NoPublic() {
  signal input a;
  signal input b;
  signal c;
  signal e;
  c <== a * b;
  e <== c * c;
  e === 1225;
}
component main = NoPublic();
)",
                           R"({"a": "5", "b": "7"})", 0, 4};

// 509 constraints and 2 public signals: with the constant's row exactly 512
// rows, so the public rows fill the domain to its last row.
const Circuit kFullDomain = {"chain", R"(pragma circom 2.0.0;
template Chain(n) {
  signal input x;
  signal input y;
  signal output out;
  signal s[n];
  s[0] <== x * y;
  for (var i = 1; i < n; i++) { s[i] <== s[i-1] * x + i; }
  out <== s[n-1] * y;
}
component main {public [x]} = Chain(508);
)",
                             R"({"x": "3", "y": "11"})", 2, 512};

// Compiles `circuit` into `dir` (circom runs in `dir`, as the service runs it).
void compile(const Circuit& circuit, const fs::path& dir) {
  // The temporary stream is closed at the end of this statement, so the source is on disk before
  // circom starts.
  std::ofstream(dir / (circuit.name + ".circom")) << circuit.source;
  const auto out = run_process({std::string(OSTREL_SOURCE_DIR) + "/toolchain/circom",
                                circuit.name + ".circom", "--r1cs", "--wasm", "-o", "."},
                               {}, std::chrono::seconds(300), dir);
  // A failed ASSERT returns from this helper but not from its caller, which is why the tests wrap
  // the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  ASSERT_TRUE(fs::exists(dir / (circuit.name + ".r1cs")));
}

// The files in `dir`, by name.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the same full check for each circuit: several public signals, none at all, and a domain
// filled to its last row.
class SetupKeys : public ::testing::TestWithParam<Circuit> {};

TEST_P(SetupKeys, ProvesAndVerifiesWithSnarkjsAndOurVerifier) {
  const Circuit& circuit = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_NO_FATAL_FAILURE(compile(circuit, dir));
  const fs::path r1cs = dir / (circuit.name + ".r1cs");

  const fs::path zkey = dir / "key.zkey";
  const fs::path vk = dir / "verification_key.json";
  const auto out = run_setup({r1cs.string(), zkey.string(), vk.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  // The warning must appear on stderr even when the key is written successfully.
  EXPECT_NE(out.err.find(ostrel::setup::kDevelopmentWarning), std::string::npos) << out.err;

  const ZkeyHeader header = read_zkey_header(zkey);
  // The ids are kept in file order, so this checks the order of the sections as well as their
  // presence.
  EXPECT_EQ(header.section_ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(header.n_public, circuit.n_public);
  EXPECT_EQ(header.domain_size, circuit.domain_size);
  EXPECT_NE(header.contribution_names.find(ostrel::setup::kDevelopmentContributionName),
            std::string::npos);

  const fs::path input = dir / "input.json";
  std::ofstream(input) << circuit.input;
  const fs::path witness = dir / "witness.wtns";
  // circom puts the witness generator in a directory named after the source file, here <name>_js.
  const auto w = generate_witness(dir / (circuit.name + "_js"), circuit.name, input, witness);
  ASSERT_EQ(w.exit_code, 0) << describe(w);
  // Compares the wire count in the key with the one our reader finds in the circuit. The result is
  // dereferenced directly because ostrel-setup has already accepted this file.
  EXPECT_EQ(header.n_vars, ostrel::formats::read_r1cs_file(r1cs)->n_wires);

  // The first private signal: every circuit here constrains it.
  check_key(zkey, vk, witness, circuit.n_public + 1, dir);
}

INSTANTIATE_TEST_SUITE_P(Circuits, SetupKeys,
                         ::testing::Values(kSeveralPublic, kNoPublic, kFullDomain),
                         [](const auto& info) { return info.param.name; });

// Uses snarkjs as a second reader of the same .r1cs file and compares counts, terms and labels
// with those from read_r1cs_file.
TEST(SetupKeysExtra, ReaderAgreesWithSnarkjsExport) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(compile(kSeveralPublic, tmp.path()));
  const fs::path r1cs_path = tmp.path() / "several.r1cs";
  const fs::path exported = tmp.path() / "r1cs.json";
  const auto out = snarkjs({"r1cs", "export", "json", r1cs_path.string(), exported.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const json::object j = json::parse(ostrel::testkit::read_file(exported)).as_object();
  const auto r1cs = ostrel::formats::read_r1cs_file(r1cs_path);
  ASSERT_TRUE(r1cs) << r1cs.error().message();
  // to_number is used because Boost.JSON may hold a parsed integer as signed, while the counts
  // here are unsigned.
  EXPECT_EQ(r1cs->n_wires, j.at("nVars").to_number<std::uint64_t>());
  EXPECT_EQ(r1cs->n_pub_out, j.at("nOutputs").to_number<std::uint64_t>());
  EXPECT_EQ(r1cs->n_pub_in, j.at("nPubInputs").to_number<std::uint64_t>());
  EXPECT_EQ(r1cs->n_prv_in, j.at("nPrvInputs").to_number<std::uint64_t>());
  EXPECT_EQ(r1cs->n_labels, j.at("nLabels").to_number<std::uint64_t>());
  // This has to be an ASSERT: the loop below runs over the exported constraints and uses their
  // index on ours.
  ASSERT_EQ(r1cs->n_constraints, j.at("nConstraints").to_number<std::uint64_t>());
  const auto& constraints = j.at("constraints").as_array();
  for (std::size_t c = 0; c < constraints.size(); ++c) {
    for (unsigned m = 0; m < 3; ++m) {
      const auto& lc = constraints[c].as_array()[m].as_object();
      // The cast relies on Matrix numbering A, B and C as 0, 1 and 2, the order of the three
      // objects in each exported constraint.
      const auto ours = r1cs->lc(c, static_cast<ostrel::formats::Matrix>(m));
      // Our terms are looked up one by one below, which alone would miss a term that only snarkjs
      // has. The equal sizes close that gap.
      ASSERT_EQ(ours.size(), lc.size()) << "constraint " << c << " matrix " << m;
      for (const auto& term : ours) {
        const auto* value = lc.if_contains(std::to_string(term.wire));
        // Stops here when the wire is absent, since the next line dereferences value.
        ASSERT_NE(value, nullptr) << "constraint " << c << " wire " << term.wire;
        EXPECT_EQ(term.coeff.to_decimal(), value->as_string());
      }
    }
  }
  const auto& map = j.at("map").as_array();
  ASSERT_EQ(map.size(), r1cs->wire_labels.size());
  for (std::size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(r1cs->wire_labels[i], map[i].to_number<std::uint64_t>());
  }
}

TEST(SetupKeysExtra, SnarkjsCanContributeOnTopOfOurKey) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_NO_FATAL_FAILURE(compile(kSeveralPublic, dir));
  const fs::path zkey = dir / "key.zkey";
  const fs::path vk = dir / "vk.json";
  auto out =
      run_setup({"--threads", "1", (dir / "several.r1cs").string(), zkey.string(), vk.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const fs::path next = dir / "next.zkey";
  // The -e option supplies the entropy on the command line; without it snarkjs would wait for
  // input at a prompt.
  out = snarkjs(
      {"zkey", "contribute", zkey.string(), next.string(), "--name=second", "-e=some entropy"});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const fs::path next_vk = dir / "next_vk.json";
  // A contribution changes δ, so the verification key has to be exported again from the new .zkey.
  // Proofs made with next.zkey do not verify against the earlier vk.json.
  out = snarkjs({"zkey", "export", "verificationkey", next.string(), next_vk.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const fs::path input = dir / "input.json";
  std::ofstream(input) << kSeveralPublic.input;
  const fs::path witness = dir / "witness.wtns";
  out = generate_witness(dir / "several_js", "several", input, witness);
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const fs::path proof = dir / "proof.json";
  const fs::path public_json = dir / "public.json";
  // Proves with the contributed key, which works only if the sections ostrel-setup wrote survive
  // snarkjs rescaling the points that depend on δ.
  out = snarkjs(
      {"groth16", "prove", next.string(), witness.string(), proof.string(), public_json.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  out = snarkjs({"groth16", "verify", next_vk.string(), public_json.string(), proof.string()});
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  // The new key's δ differs from ours: the contribution really applied.
  EXPECT_NE(ostrel::testkit::read_file(vk), ostrel::testkit::read_file(next_vk));
}

// Refusals: a broken input or destination leaves the directory as it was.
class SetupRefusals : public ::testing::Test {
 protected:
  // Compiles the circuit once for the whole suite and keeps the bytes in good_, so each test
  // writes its own copy and none of them runs circom again.
  static void SetUpTestSuite() {
    compiled_ = new TempDir();
    compile(kSeveralPublic, compiled_->path());
    std::ifstream in(compiled_->path() / "several.r1cs", std::ios::binary);
    good_.assign(std::istreambuf_iterator<char>(in), {});
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }
  static TempDir* compiled_;
  static std::string good_;
};
// A pointer, so that no directory is created during static initialisation, but only when the suite
// starts.
TempDir* SetupRefusals::compiled_ = nullptr;
std::string SetupRefusals::good_;

struct BadInput {
  std::string name;
  // Takes the bytes by value, so each case alters its own copy and good_ stays intact for the next
  // one.
  std::function<std::string(std::string)> mutate;
  // A part of the text expected on stderr, which shows that the file was refused for the intended
  // reason.
  std::string message;
};

// Reads four little-endian bytes; 01 02 00 00 gives 513. Each char goes through uint8_t first,
// because a signed char of 0x80 or more would otherwise spread its sign bit over the higher bytes.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}

// Offset of section `id`'s body.
std::size_t section_body(const std::string& b, std::uint32_t id) {
  // Sections start after the 12-byte file header, whose last word, at offset 8, is the section
  // count.
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < u32_at(b, 8); ++i) {
    // A section header is a 4-byte id and an 8-byte length, read here as two 32-bit halves. The
    // length covers the body alone, so the next header is at pos + 12 + len.
    const std::uint64_t len = u32_at(b, pos + 4) | std::uint64_t{u32_at(b, pos + 8)} << 32;
    if (u32_at(b, pos) == id) return pos + 12;
    pos += 12 + len;
  }
  // 0 means not found. It is also the offset of the magic, so callers should ask only for sections
  // the file has; the cases below use 1 and 2.
  return 0;
}

TEST_F(SetupRefusals, BadR1csFilesLeaveNoOutput) {
  // Without this check, an empty good_ would make the mutations below index past the end of the
  // string.
  ASSERT_FALSE(good_.empty());
  // The wire case skips the 4-byte term count and sets the top byte of the little-endian index,
  // making it at least 0x7f000000, far beyond the circuit's wires. Cutting a single byte checks
  // that even the smallest shortfall is noticed.
  const std::vector<BadInput> cases = {
      {"truncated to half", [](std::string b) { return b.substr(0, b.size() / 2); },
       "runs past the end of the file"},
      {"last byte missing", [](std::string b) { return b.substr(0, b.size() - 1); },
       "runs past the end of the file"},
      {"wire out of range",
       [](std::string b) {
         // The first term of constraint 0's A: wire index after the term count.
         b[section_body(b, 2) + 4 + 3] = 0x7f;
         return b;
       },
       "out of range"},
      {"prime of another curve",
       [](std::string b) {
         // The prime follows a 4-byte field size in section 1. Flipping its lowest bit turns the
         // odd r into r − 1 and leaves the size and layout valid, so only the comparison of the
         // prime can refuse the file.
         b[section_body(b, 1) + 4] ^= 1;
         return b;
       },
       "not the BN254 scalar field"},
      {"not an r1cs file", [](std::string) { return std::string("{\"not\": \"r1cs\"}"); }, "magic"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path r1cs = tmp.path() / "bad.r1cs";
    std::ofstream(r1cs, std::ios::binary) << c.mutate(good_);
    const auto out = run_setup(
        {r1cs.string(), (tmp.path() / "key.zkey").string(), (tmp.path() / "vk.json").string()});
    // Exit code 1 marks a file or input that could not be used; errors in the command line give 2,
    // as the next test shows.
    EXPECT_EQ(out.exit_code, 1) << describe(out);
    EXPECT_NE(out.err.find(ostrel::setup::kDevelopmentWarning), std::string::npos);
    EXPECT_NE(out.err.find("failed to read r1cs file: " + r1cs.string()), std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    // The exact listing also catches temporary files left behind, not just a finished key.
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"bad.r1cs"});
  }
}

TEST_F(SetupRefusals, UnusableDestinationsLeaveNoOutput) {
  // The cases share this directory and each must leave just good.r1cs in it, so no case starts
  // with output from an earlier one unless a check has already failed.
  TempDir tmp;
  const fs::path r1cs = tmp.path() / "good.r1cs";
  std::ofstream(r1cs, std::ios::binary) << good_;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::string zkey = (tmp.path() / "key.zkey").string();
  const std::string vk = (tmp.path() / "vk.json").string();
  // In the third case the key's own destination is usable and only the verification key cannot be
  // written. The listing check then requires that no key.zkey remains without its partner.
  const std::vector<Case> cases = {
      {"missing input",
       {(tmp.path() / "absent.r1cs").string(), zkey, vk},
       1,
       "No such file or directory"},
      {"missing directory for the key",
       {r1cs.string(), (tmp.path() / "no/such/dir/key.zkey").string(), vk},
       1,
       "failed to write file: " + (tmp.path() / "no/such/dir/key.zkey").string()},
      {"missing directory for the verification key",
       {r1cs.string(), zkey, (tmp.path() / "nope/vk.json").string()},
       1,
       "failed to write file: " + (tmp.path() / "nope/vk.json").string()},
      {"same file twice", {r1cs.string(), zkey, zkey}, 1, "different files"},
      {"too few arguments", {r1cs.string(), zkey}, 2, "usage:"},
      {"bad thread count", {"--threads", "zero", r1cs.string(), zkey, vk}, 2, "--threads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_setup(c.args);
    EXPECT_EQ(out.exit_code, c.exit_code) << describe(out);
    // The warning is expected before any outcome, including the usage errors where no file is
    // read.
    EXPECT_NE(out.err.find(ostrel::setup::kDevelopmentWarning), std::string::npos);
    EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{"good.r1cs"});
  }
}

TEST_F(SetupRefusals, ExistingKeysAreReplacedWhole) {
  TempDir tmp;
  const fs::path r1cs = tmp.path() / "good.r1cs";
  std::ofstream(r1cs, std::ios::binary) << good_;
  const fs::path zkey = tmp.path() / "key.zkey";
  const fs::path vk = tmp.path() / "vk.json";
  // Neither placeholder is valid in its format, so the checks after the run can pass only if both
  // files were really replaced.
  std::ofstream(zkey) << "old key";
  std::ofstream(vk) << "old vk";
  const auto out = run_setup({r1cs.string(), zkey.string(), vk.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  // Ten sections match what the key test expects of a fresh key, so nothing of the old text
  // remains at the start of the file.
  EXPECT_EQ(read_zkey_header(zkey).section_ids.size(), 10u);
  EXPECT_NO_THROW(json::parse(ostrel::testkit::read_file(vk)));
  // Replacement must also leave no temporary or backup file next to the two outputs.
  EXPECT_EQ(listing(tmp.path()), (std::vector<std::string>{"good.r1cs", "key.zkey", "vk.json"}));
}

}  // namespace
