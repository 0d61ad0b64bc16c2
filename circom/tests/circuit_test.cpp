// The example circuit (circom/templates/main.circom) driven through its
// compiled witness generator exactly as the proof workers run it: real
// input.json files from the input assembly, `node generate_witness.js` on
// them, the public output read back from the witness with snarkjs and compared
// with the commitment recomputed independently by circom/commitment.js
// (circomlibjs). Inputs that break a relation the circuit enforces must make
// the witness generator fail at that relation's constraint.
//
// The compiled circuit comes from the CTest fixture example_circuit.compile
// (circom/tests/compile_cached.sh), cached in the build directory.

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

#include "ostrel/core/json.hpp"
#include "ostrel/shared/circuit_input.hpp"
#include "ostrel/shared/login.hpp"
#include "ostrel/shared/signing_key.hpp"
#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ostrel::testing::ProcessOutput;
using ostrel::testing::run_process;
using ostrel_shared::Bytes;
using ostrel_shared::JwtComponents;

const fs::path kSourceDir = OSTREL_SOURCE_DIR;
const fs::path kCircuitDir = OSTREL_EXAMPLE_CIRCUIT_DIR;
constexpr auto kLimit = std::chrono::seconds(120);

// BN254 scalar field modulus minus one: the field's -1.
constexpr std::string_view kFieldMinusOne =
    "21888242871839275222246405745257275088548364400416287714263306452917324975616";

fs::path main_js() {
  return kCircuitDir / "main_js";
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string describe(const ProcessOutput& out) {
  return "exit " + std::to_string(out.exit_code) + ", signal " + std::to_string(out.signal) +
         "\nstdout:\n" + out.out + "\nstderr:\n" + out.err;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// The service's witness step: node main_js/generate_witness.js main_js/main.wasm
// input witness, in the job's workspace.
ProcessOutput generate_witness(const fs::path& work_dir, const fs::path& input,
                               const fs::path& witness) {
  return run_process({"node", (main_js() / "generate_witness.js").string(),
                      (main_js() / "main.wasm").string(), input.string(), witness.string()},
                     {}, kLimit, work_dir);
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
  const json::value values = json::parse(ostrel::testing::read_file(exported));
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
  std::ifstream source(kSourceDir / "circom/templates/main.circom");
  std::string line;
  int number = 0, found = 0, hits = 0;
  while (std::getline(source, line)) {
    ++number;
    if (line.find(snippet) != std::string::npos) {
      found = number;
      ++hits;
    }
  }
  return hits == 1 ? found : 0;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class ExampleCircuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(main_js() / "main.wasm"))
        << "compiled circuit missing in " << kCircuitDir
        << "; run the tests through ctest (fixture example_circuit.compile)";
  }

  // Writes `input` as the service does (pretty JSON) and returns its path.
  fs::path write_input(const json::object& input, const std::string& name) {
    const fs::path path = tmp_.path() / name;
    write_text(path, ostrel::json::to_pretty(input));
    return path;
  }

  ostrel_shared::testing::ScopedTestKey key_;
  ostrel::testing::TempDir tmp_;
};

// A submitted token whose signing input is exactly 1024 bytes long (the
// whole message), with an aud value of the maximal 155 bytes.
ostrel::Result<ostrel_shared::ProofArtifacts> full_length_artifacts() {
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  const std::string aud(155, 'a');
  std::string filler;
  std::string signing_input;
  for (;;) {
    const std::string payload = R"({"aud":")" + aud + R"(","nonce":"n-0","exp":1729448648,)" +
                                R"("sub":"user-1","pad":")" + filler + R"("})";
    signing_input =
        ostrel_shared::encode_base64url(header) + "." + ostrel_shared::encode_base64url(payload);
    if (signing_input.size() >= 1024) break;
    filler += 'x';
  }
  const auto key = ostrel_shared::rsa_private_components();
  if (!key) return std::unexpected(key.error());
  const auto signature = ostrel_shared::rsa_sign(
      *key,
      std::span(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
  if (!signature) return std::unexpected(signature.error());
  const JwtComponents d = JwtComponents::defaults();
  return ostrel_shared::ProofGenerationRequest{
      signing_input + "." + ostrel_shared::encode_base64url(*signature),
      std::nullopt,
      d.ephemeral_pk,
      d.user_rand,
      d.expiry_time,
      d.address_salt,
      d.authority_account}
      .into_artifacts();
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
    ostrel::Result<ostrel_shared::ProofArtifacts> artifacts;
  };
  std::vector<Case> cases;
  cases.push_back({"component-mode token, default inputs",
                   JwtComponents::defaults().generate_proof_artifacts()});
  cases.push_back({"component-mode token, random inputs", other.generate_proof_artifacts()});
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
    ASSERT_TRUE(ostrel_shared::write_json_file(input, c.artifacts->circuit_input));
    if (i == 2) {
      ASSERT_EQ(c.artifacts->circuit_input.message_length, "1024");
      ASSERT_NE(c.artifacts->circuit_input.message.back(), "0");
    }

    const fs::path witness = dir / "witness.wtns";
    const auto out = generate_witness(dir, input, witness);
    ASSERT_EQ(out.exit_code, 0) << describe(out);

    const std::string expected = script_commitment(input);
    ASSERT_TRUE(std::regex_match(expected, std::regex("[0-9]{60,80}"))) << expected;
    EXPECT_EQ(witness_commitment(witness, dir), expected);
    seen.push_back(expected);
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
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

void set_member(json::object& o, std::string_view key, std::string value) {
  o[key] = value;
}
void set_at(json::object& o, std::string_view key, std::size_t index, std::string value) {
  o[key].as_array()[index] = value;
}
std::size_t number(const json::object& o, std::string_view key) {
  return std::stoul(std::string(o.at(key).as_string()));
}

TEST_F(ExampleCircuitTest, WitnessGenerationFailsWhenARelationIsBroken) {
  const auto artifacts = JwtComponents::defaults().generate_proof_artifacts();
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
      // The value is copied before operator[] runs: that may rehash the object
      // and free the member a reference would point to.
      {"aud_l == aud_r",
       [&](json::object& o) { o["aud_l"] = json::value(o.at("aud_r")); },
       {ordered, aud}},
      {"aud_l > aud_r",
       [&](json::object& o) {
         const json::value l = o.at("aud_l");
         o["aud_l"] = json::value(o.at("aud_r"));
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
       [&](json::object& o) { o["nonce_l"] = json::value(o.at("nonce_r")); },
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
    for (const auto& frame : c.frames) {
      std::string line = "[0-9]+";
      if (!frame.line_text.empty()) {
        const int n = circuit_line(frame.line_text);
        ASSERT_GT(n, 0) << "not exactly once in main.circom: " << frame.line_text;
        line = std::to_string(n);
      }
      pattern += "Error in template " + frame.template_name + "_[0-9]+ line: " + line + "\\s*";
    }
    EXPECT_TRUE(std::regex_search(out.err, std::regex(pattern))) << pattern << "\n" << out.err;
  }
}

}  // namespace
