// The example circuit (circom/templates/main.circom) driven through its
// compiled witness generators exactly as the proof workers run them: real
// input.json files from the input assembly, `node generate_witness.js` on
// them, the public output read back from the witness with snarkjs and compared
// with the commitment recomputed independently by circom/commitment.js
// (circomlibjs); the native generator (main_cpp/main) must write the very same
// witness bytes. Inputs that break a relation the circuit enforces must make
// both generators fail at that relation's constraint, and inputs of the wrong
// shape must be refused by both, each with its own message.
//
// The compiled circuit comes from the CTest fixture example_circuit.compile
// (circom/tests/compile_cached.sh), cached in the build directory, and its
// native generator from the fixture example_circuit.native (build-witness).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "circuit_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

using ostrel::testkit::circuit::describe;
using ostrel::testkit::circuit::number;
using ostrel::testkit::circuit::random_bytes;
using ostrel::testkit::circuit::set_member;
using ostrel::testkit::circuit::write_text;

namespace fs = std::filesystem;
namespace json = boost::json;
using ostrel::login::Bytes;
using ostrel::login::JwtComponents;
using ostrel::testkit::ProcessOutput;
using ostrel::testkit::run_process;

const fs::path kSourceDir = OSTREL_SOURCE_DIR;
const fs::path kCircuitDir = OSTREL_EXAMPLE_CIRCUIT_DIR;
constexpr auto kLimit = std::chrono::seconds(120);

// BN254 scalar field modulus minus one: the field's -1.
constexpr std::string_view kFieldMinusOne =
    "21888242871839275222246405745257275088548364400416287714263306452917324975616";

fs::path main_js() {
  return kCircuitDir / "main_js";
}

fs::path native_program() {
  return kCircuitDir / "main_cpp" / "main";
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The service's witness step: node main_js/generate_witness.js main_js/main.wasm
// input witness, in the job's workspace.
ProcessOutput generate_witness(const fs::path& work_dir, const fs::path& input,
                               const fs::path& witness) {
  return run_process({"node", (main_js() / "generate_witness.js").string(),
                      (main_js() / "main.wasm").string(), input.string(), witness.string()},
                     {}, kLimit, work_dir);
}

// The service's witness step with the native generator: {program} input
// witness, in the job's workspace.
ProcessOutput generate_witness_native(const fs::path& work_dir, const fs::path& input,
                                      const fs::path& witness) {
  return run_process({native_program().string(), input.string(), witness.string()}, {}, kLimit,
                     work_dir);
}

// Wire index of `main.commitment` in the compiled circuit's symbol file.
long commitment_wire() {
  std::ifstream sym(kCircuitDir / "main.sym");
  std::string line;
  while (std::getline(sym, line)) {
    // label index, wire index, component index, name
    const auto last = line.rfind(',');
    if (last == std::string::npos || line.substr(last + 1) != "main.commitment") continue;
    const auto first = line.find(',');
    const auto second = line.find(',', first + 1);
    return std::stol(line.substr(first + 1, second - first - 1));
  }
  return -1;
}

// The value of `main.commitment` in a witness file, read with snarkjs.
std::string witness_commitment(const fs::path& witness, const fs::path& scratch) {
  const fs::path exported = scratch / "witness.json";
  const auto out = run_process({"node", (kSourceDir / "node_modules/snarkjs/cli.js").string(),
                                "wtns", "export", "json", witness.string(), exported.string()},
                               {}, kLimit);
  if (out.exit_code != 0) return "snarkjs failed: " + describe(out);
  const json::value values = json::parse(ostrel::testkit::read_file(exported));
  const long wire = commitment_wire();
  const auto& array = values.as_array();
  if (wire < 1 || static_cast<std::size_t>(wire) >= array.size()) return "no commitment wire";
  return std::string(array[static_cast<std::size_t>(wire)].as_string());
}

// circom/commitment.js on `input`.
std::string script_commitment(const fs::path& input) {
  const auto out = run_process(
      {"node", (kSourceDir / "circom/commitment.js").string(), input.string()}, {}, kLimit);
  if (out.exit_code != 0) return "commitment.js failed: " + describe(out);
  return trim(out.out);
}

// 1-based line of the only occurrence of `snippet` in main.circom; 0 when it
// is absent or not unique.
int circuit_line(std::string_view snippet) {
  return ostrel::testkit::circuit::circuit_line(kSourceDir / "circom/templates/main.circom",
                                                snippet);
}

class ExampleCircuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(main_js() / "main.wasm"))
        << "compiled circuit missing in " << kCircuitDir
        << "; run the tests through ctest (fixture example_circuit.compile)";
    ASSERT_TRUE(fs::exists(native_program()))
        << "native witness generator missing in " << kCircuitDir
        << "; run the tests through ctest (fixture example_circuit.native)";
  }

  // Writes `input` as the service does (pretty JSON) and returns its path.
  fs::path write_input(const json::object& input, const std::string& name) {
    const fs::path path = tmp_.path() / name;
    write_text(path, ostrel::core::to_pretty(input));
    return path;
  }

  ostrel::testkit::TempDir tmp_;
};

// A submitted token whose signing input is exactly 1024 bytes long (the
// whole message), with an aud value of the maximal 155 bytes.
ostrel::Result<ostrel::login::ProofArtifacts> full_length_artifacts() {
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  const std::string aud(155, 'a');
  std::string filler;
  std::string signing_input;
  for (;;) {
    const std::string payload = R"({"aud":")" + aud + R"(","nonce":"n-0","exp":1729448648,)" +
                                R"("sub":"user-1","pad":")" + filler + R"("})";
    signing_input =
        ostrel::login::encode_base64url(header) + "." + ostrel::login::encode_base64url(payload);
    if (signing_input.size() >= 1024) break;
    filler += 'x';
  }
  const auto signature = ostrel::login::rsa_sign(
      ostrel::login::testkit::test_signing_key(),
      std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
  if (!signature) return std::unexpected(signature.error());
  const JwtComponents d = JwtComponents::defaults();
  return ostrel::login::ProofGenerationRequest{
      signing_input + "." + ostrel::login::encode_base64url(*signature),
      std::nullopt,
      d.ephemeral_pk,
      d.user_rand,
      d.expiry_time,
      d.address_salt,
      d.authority_account}
      .into_artifacts(&ostrel::login::testkit::test_signing_key());
}

TEST_F(ExampleCircuitTest, PublicOutputIsTheIndependentlyComputedCommitment) {
  std::mt19937 rng(20240611);
  JwtComponents other = JwtComponents::defaults();
  other.email = "someone.else@example.org";
  other.ephemeral_pk = random_bytes(rng, 32);
  other.user_rand = random_bytes(rng, 8);
  other.expiry_time = random_bytes(rng, 8);
  other.address_salt = random_bytes(rng, 8);
  other.authority_account = random_bytes(rng, 32);

  struct Case {
    std::string name;
    ostrel::Result<ostrel::login::ProofArtifacts> artifacts;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"component-mode token, default inputs", JwtComponents::defaults().generate_proof_artifacts(
                                                   &ostrel::login::testkit::test_signing_key())});
  cases.push_back({"component-mode token, random inputs",
                   other.generate_proof_artifacts(&ostrel::login::testkit::test_signing_key())});
  cases.push_back(
      {"submitted token, 1024-byte signing input, 155-byte aud", full_length_artifacts()});

  std::vector<std::string> seen;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.artifacts) << c.artifacts.error().message();
    const fs::path dir = tmp_.path() / ("case" + std::to_string(i));
    fs::create_directories(dir);
    const fs::path input = dir / "input.json";
    ASSERT_TRUE(ostrel::login::write_json_file(input, c.artifacts->circuit_input));
    if (i == 2) {
      ASSERT_EQ(c.artifacts->circuit_input.message_length, "1024");
      ASSERT_NE(c.artifacts->circuit_input.message.back(), "0");
    }

    const fs::path witness = dir / "witness.wtns";
    const auto out = generate_witness(dir, input, witness);
    ASSERT_EQ(out.exit_code, 0) << describe(out);
    const fs::path native_witness = dir / "native.wtns";
    const auto native = generate_witness_native(dir, input, native_witness);
    ASSERT_EQ(native.exit_code, 0) << describe(native);
    const std::string wasm_bytes = ostrel::testkit::read_file(witness);
    ASSERT_GT(wasm_bytes.size(), 27789u * 32u);  // every wire, 32 bytes each
    // Compared whole but not printed: they are close to a megabyte.
    EXPECT_TRUE(ostrel::testkit::read_file(native_witness) == wasm_bytes)
        << "the native and the WebAssembly witnesses differ";

    const std::string expected = script_commitment(input);
    ASSERT_TRUE(std::regex_match(expected, std::regex("[0-9]{60,80}"))) << expected;
    EXPECT_EQ(witness_commitment(witness, dir), expected);
    seen.push_back(expected);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

// The example circuit is a plumbing example and does not check the token's
// signature. A submitted token carrying a full-size RSA signature of another
// message, which OpenSSL refuses for this token, still yields a witness (and
// therefore a proof that verifies); only the public commitment tells the two
// tokens apart.
TEST_F(ExampleCircuitTest, AcceptsAWrongSignature) {
  const auto genuine = JwtComponents::defaults().generate_proof_artifacts(
      &ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(genuine) << genuine.error().message();
  const std::string& jwt = genuine->metadata.jwt;
  const Bytes& modulus = ostrel::login::testkit::test_key().n;
  ASSERT_TRUE(ostrel::login::testkit::verify_rs256(jwt, modulus));

  const std::string signing_input = jwt.substr(0, jwt.rfind('.'));
  const std::string other_message = signing_input + "x";
  const auto wrong = ostrel::login::rsa_sign(
      ostrel::login::testkit::test_signing_key(),
      std::span(reinterpret_cast<const std::uint8_t*>(other_message.data()), other_message.size()));
  ASSERT_TRUE(wrong) << wrong.error().message();
  const std::string forged = signing_input + "." + ostrel::login::encode_base64url(*wrong);
  ASSERT_FALSE(ostrel::login::testkit::verify_rs256(forged, modulus));

  const JwtComponents d = JwtComponents::defaults();
  const auto artifacts =
      ostrel::login::ProofGenerationRequest{
          forged,        std::nullopt,   d.ephemeral_pk,     d.user_rand,
          d.expiry_time, d.address_salt, d.authority_account}
          .into_artifacts(&ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  const auto& signature = artifacts->circuit_input.signature;
  ASSERT_EQ(signature.size(), 17u);  // 2048 bits in 121-bit limbs: full size
  ASSERT_NE(signature, genuine->circuit_input.signature);
  ASSERT_EQ(artifacts->circuit_input.message, genuine->circuit_input.message);

  const fs::path input = tmp_.path() / "input.json";
  ASSERT_TRUE(ostrel::login::write_json_file(input, artifacts->circuit_input));
  const fs::path witness = tmp_.path() / "witness.wtns";
  const auto out = generate_witness(tmp_.path(), input, witness);
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const std::string expected = script_commitment(input);
  ASSERT_TRUE(std::regex_match(expected, std::regex("[0-9]{60,80}"))) << expected;
  EXPECT_EQ(witness_commitment(witness, tmp_.path()), expected);
  const fs::path genuine_input = tmp_.path() / "genuine.json";
  ASSERT_TRUE(ostrel::login::write_json_file(genuine_input, genuine->circuit_input));
  EXPECT_NE(script_commitment(genuine_input), expected);
}

// One broken relation: how to break it, and the frames of the witness
// generator's "Assert Failed." report that must name the failing constraint,
// innermost first: a template name and, for templates of main.circom, the
// text of the line the frame must point at.
struct Frame {
  std::string template_name;
  std::string line_text;  // empty: any line
};
struct Rejection {
  std::string name;
  std::function<void(json::object&)> mutate;
  std::vector<Frame> frames;
};

void set_at(json::object& o, std::string_view key, std::size_t index, std::string value) {
  o[key].as_array()[index] = value;
}
// o[to] = o[from]. The value is copied before the assignment: operator[] may
// reallocate the object's storage, which would leave a reference into it dangling.
void copy_member(json::object& o, std::string_view from, std::string_view to) {
  json::value value = o.at(from);
  o[to] = std::move(value);
}

TEST_F(ExampleCircuitTest, WitnessGenerationFailsWhenARelationIsBroken) {
  const auto artifacts = JwtComponents::defaults().generate_proof_artifacts(
      &ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  const json::object valid = artifacts->circuit_input.to_json();
  const std::size_t length = number(valid, "message_length");
  const std::size_t period = number(valid, "period");
  ASSERT_LT(length, 1023u);
  {
    // The unbroken input is accepted, so each failure below is the case's own.
    const fs::path input = write_input(valid, "valid.json");
    const auto out = generate_witness(tmp_.path(), input, tmp_.path() / "valid.wtns");
    ASSERT_EQ(out.exit_code, 0) << describe(out);
  }

  const Frame in_byte_check{"LoginCommitment", "byteBits[i].in <== message[i];"};
  const Frame zero_tail{"LoginCommitment", "message[i] * beyond[i] === 0;"};
  const Frame ordered{"OrderedOffsets", "less.out === 1;"};
  const Frame left_range{"OrderedOffsets", "leftBits.in <== left;"};
  const Frame right_range{"OrderedOffsets", "rightBits.in <== right;"};
  const Frame aud{"LoginCommitment", "audOrder.right <== aud_r;"};
  const Frame nonce{"LoginCommitment", "nonceOrder.right <== nonce_r;"};
  const Frame sub{"LoginCommitment", "subOrder.right <== sub_r;"};
  const Frame bits{"Num2Bits", ""};

  const std::vector<Rejection> table = {
      {"message byte 256",
       [&](json::object& o) { set_at(o, "message", period + 3, "256"); },
       {bits, in_byte_check}},
      {"message byte p-1 (the field's -1)",
       [&](json::object& o) { set_at(o, "message", 1, std::string(kFieldMinusOne)); },
       {bits, in_byte_check}},
      {"non-zero byte right after message_length",
       [&](json::object& o) { set_at(o, "message", length, "65"); },
       {zero_tail}},
      {"non-zero last byte",
       [&](json::object& o) { set_at(o, "message", 1023, "1"); },
       {zero_tail}},
      {"message_length one short",
       [&](json::object& o) { set_member(o, "message_length", std::to_string(length - 1)); },
       {zero_tail}},
      {"message_length 1025",
       [&](json::object& o) { set_member(o, "message_length", "1025"); },
       {{"LoginCommitment", "lengthAt.success === 1;"}}},
      {"period one byte late",
       [&](json::object& o) { set_member(o, "period", std::to_string(period + 1)); },
       {{"LoginCommitment", "atPeriod.out === 46;"}}},
      {"period 1024",
       [&](json::object& o) { set_member(o, "period", "1024"); },
       {{"LoginCommitment", "periodAt.success === 1;"}}},
      {"aud_l == aud_r",
       [&](json::object& o) { copy_member(o, "aud_r", "aud_l"); },
       {ordered, aud}},
      {"aud_l > aud_r",
       [&](json::object& o) {
         const json::value l = o.at("aud_l");
         copy_member(o, "aud_r", "aud_l");
         o["aud_r"] = l;
       },
       {ordered, aud}},
      {"aud_l = p-1 (below aud_r only modulo p)",
       [&](json::object& o) { set_member(o, "aud_l", std::string(kFieldMinusOne)); },
       {bits, left_range, aud}},
      {"aud_r = 1024 (above the offset range)",
       [&](json::object& o) { set_member(o, "aud_r", "1024"); },
       {bits, right_range, aud}},
      {"nonce_l == nonce_r",
       [&](json::object& o) { copy_member(o, "nonce_r", "nonce_l"); },
       {ordered, nonce}},
      {"sub_l > sub_r",
       [&](json::object& o) { set_member(o, "sub_l", std::to_string(number(o, "sub_r") + 1)); },
       {ordered, sub}},
  };

  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    SCOPED_TRACE(c.name);
    json::object broken = valid;
    c.mutate(broken);
    ASSERT_NE(json::value(broken), json::value(valid));
    const fs::path input = write_input(broken, "broken" + std::to_string(i) + ".json");
    const fs::path witness = tmp_.path() / ("broken" + std::to_string(i) + ".wtns");

    const auto out = generate_witness(tmp_.path(), input, witness);
    EXPECT_NE(out.exit_code, 0) << describe(out);
    EXPECT_NE(out.err.find("Assert Failed."), std::string::npos) << out.err;
    std::string pattern;
    std::vector<std::string> lines;
    for (const auto& frame : c.frames) {
      std::string line = "[0-9]+";
      if (!frame.line_text.empty()) {
        const int n = circuit_line(frame.line_text);
        ASSERT_GT(n, 0) << "not exactly once in main.circom: " << frame.line_text;
        line = std::to_string(n);
      }
      lines.push_back(line);
      pattern += "Error in template " + frame.template_name + "_[0-9]+ line: " + line + "\\s*";
    }
    EXPECT_TRUE(std::regex_search(out.err, std::regex(pattern))) << pattern << "\n" << out.err;

    // The native generator stops at the same constraint: it names the
    // innermost template and line, then aborts on the failed assertion.
    const fs::path native_witness = tmp_.path() / ("broken" + std::to_string(i) + ".native.wtns");
    const auto native = generate_witness_native(tmp_.path(), input, native_witness);
    EXPECT_FALSE(native.exit_code == 0 && native.signal == 0) << describe(native);
    const std::string native_pattern = "Failed assert in template/function " +
                                       c.frames.front().template_name + " line " + lines.front() +
                                       "\\.";
    EXPECT_TRUE(std::regex_search(native.out, std::regex(native_pattern))) << native_pattern << "\n"
                                                                           << describe(native);
    EXPECT_NE(native.err.find("Assertion"), std::string::npos) << describe(native);
  }
}

// Inputs of the wrong shape (a member missing, one too many, arrays of the
// wrong length, text that is no number) are refused by both generators before
// any constraint, each with its own message.
TEST_F(ExampleCircuitTest, BothGeneratorsRefuseInputsOfTheWrongShape) {
  const auto artifacts = JwtComponents::defaults().generate_proof_artifacts(
      &ostrel::login::testkit::test_signing_key());
  ASSERT_TRUE(artifacts) << artifacts.error().message();
  const json::object valid = artifacts->circuit_input.to_json();
  struct Shape {
    std::string name;
    std::function<void(json::object&)> mutate;
    std::string wasm_says;    // in node's standard error
    std::string native_says;  // in the native program's standard output or error
  };
  const std::vector<Shape> table = {
      {"no signature limbs", [](json::object& o) { o["signature"] = json::array(); },
       "Not enough values for input signal signature",
       "Error loading signal signature: Not enough values"},
      {"one message byte too many", [](json::object& o) { o["message"].as_array().push_back("0"); },
       "Too many values for input signal message", "Error loading signal message: Too many values"},
      {"period missing", [](json::object& o) { o.erase("period"); },
       "Not all inputs have been set. Only 1092 out of 1093",
       "Not all inputs have been set. Only 1092 out of 1093"},
      {"a member the circuit does not declare", [](json::object& o) { o["extra"] = "1"; },
       "Too many values for input signal extra", "Signal not found"},
      {"a byte that is no number", [](json::object& o) { set_member(o, "period", "x1"); },
       "Cannot convert x1 to a BigInt", "Invalid number in JSON input: x1"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    SCOPED_TRACE(c.name);
    json::object broken = valid;
    c.mutate(broken);
    const fs::path input = write_input(broken, "shape" + std::to_string(i) + ".json");
    const auto wasm = generate_witness(tmp_.path(), input, tmp_.path() / "shape.wtns");
    EXPECT_NE(wasm.exit_code, 0) << describe(wasm);
    EXPECT_NE(wasm.err.find(c.wasm_says), std::string::npos) << describe(wasm);
    const auto native =
        generate_witness_native(tmp_.path(), input, tmp_.path() / "shape.native.wtns");
    EXPECT_FALSE(native.exit_code == 0 && native.signal == 0) << describe(native);
    EXPECT_NE((native.out + native.err).find(c.native_says), std::string::npos) << describe(native);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "shape.native.wtns"));
}

}  // namespace
