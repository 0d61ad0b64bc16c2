// ostrel-setup on the example circuit (circom/templates/main.circom, about
// 2^15 rows): the key proves and verifies a real circuit input with snarkjs
// and our verifier. The compiled circuit comes from the CTest fixture
// example_circuit.compile, cached in the build directory.

#include <gtest/gtest.h>

#include <filesystem>

#include "key_check.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/setup/setup.hpp"
#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::setup::testkit;

const fs::path kCircuitDir = OSTREL_EXAMPLE_CIRCUIT_DIR;

TEST(SetupExampleCircuit, KeyProvesAndVerifiesARealInput) {
  ASSERT_TRUE(fs::exists(kCircuitDir / "main_js" / "main.wasm"))
      << "compiled circuit missing in " << kCircuitDir
      << "; run the tests through ctest (fixture example_circuit.compile)";
  ostrel::testkit::TempDir tmp;
  const fs::path dir = tmp.path();

  const fs::path r1cs_path = kCircuitDir / "main.r1cs";
  const auto r1cs = ostrel::formats::read_r1cs_file(r1cs_path);
  ASSERT_TRUE(r1cs) << r1cs.error().message();
  ASSERT_EQ(r1cs->n_public(), 1u);
  const fs::path zkey = dir / "main.zkey";
  const fs::path vk = dir / "verification_key.json";
  const auto out = run_setup({r1cs_path.string(), zkey.string(), vk.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_NE(out.err.find(ostrel::setup::kDevelopmentWarning), std::string::npos);

  const ZkeyHeader header = read_zkey_header(zkey);
  EXPECT_EQ(header.n_vars, r1cs->n_wires);
  EXPECT_EQ(header.n_public, 1u);
  // snarkjs's rule, worked out here: the next power of two above the rows.
  std::uint32_t domain = 1;
  while (domain < r1cs->n_constraints + r1cs->n_public() + 1) domain <<= 1;
  EXPECT_EQ(header.domain_size, domain);
  EXPECT_EQ(header.domain_size, 32768u);

  const auto artifacts = ostrel::login::JwtComponents::defaults().generate_proof_artifacts(
      &ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  const fs::path input = dir / "input.json";
  ASSERT_TRUE(ostrel::login::write_json_file(input, artifacts->circuit_input));
  const fs::path witness = dir / "witness.wtns";
  const auto w = generate_witness(kCircuitDir / "main_js", "main", input, witness);
  ASSERT_EQ(w.exit_code, 0) << describe(w);

  // Wire 2 is the first private input (a message byte, range-checked).
  check_key(zkey, vk, witness, 2, dir);
}

}  // namespace
