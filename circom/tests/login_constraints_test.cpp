// The login circuit's building blocks against a prover who computes the hints
// (`<--` signals) its own way. The honest witness generator never produces
// such a witness, so these tests build one: a small instance of each block is
// compiled here (circom, as the service runs it), the generator gives the
// honest witness, one hint is replaced by a chosen value (its wire found
// through the `.sym` file, under the name circom keeps when it merges signals
// that are equal), and every constraint of the `.r1cs` (read with
// the formats library) is checked. The honest witness satisfies all of them,
// each lie breaks at least one.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "circuit_support.hpp"
#include "ostrel/bn254/field.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/formats/wtns.hpp"
#include "ostrel/testing/process.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::bn254::Fr;
using ostrel::formats::Matrix;
using ostrel::formats::R1cs;
using ostrel::testkit::circuit::describe;
using ostrel::testkit::circuit::write_text;

const fs::path kSourceDir = OSTREL_SOURCE_DIR;
constexpr auto kLimit = std::chrono::seconds(300);

// The index of every constraint the witness `w` does not satisfy (A·w)(B·w) = C·w.
std::vector<std::size_t> unsatisfied(const R1cs& cs, const std::vector<Fr>& w) {
  std::vector<std::size_t> out;
  auto eval = [&](std::size_t c, Matrix m) {
    Fr sum;
    for (const auto& term : cs.lc(c, m)) sum += term.coeff * w.at(term.wire);
    return sum;
  };
  for (std::size_t c = 0; c < cs.n_constraints; ++c) {
    if (!(eval(c, Matrix::kA) * eval(c, Matrix::kB) == eval(c, Matrix::kC))) out.push_back(c);
  }
  return out;
}

Fr field(long long v) {
  const Fr magnitude = Fr::from_u64(static_cast<std::uint64_t>(v < 0 ? -v : v));
  return v < 0 ? -magnitude : magnitude;
}

// A small circuit compiled in a temporary directory that holds copies of the
// login circuit's blocks and of the circomlib and RSA library files they
// include (the WebAssembly compiler opens only files below its working
// directory).
class SmallCircuit {
 public:
  SmallCircuit(const fs::path& dir, const std::string& name, const std::string& body)
      : dir_(dir), name_(name) {
    const fs::path modules = kSourceDir / "circom/node_modules";
    const fs::path lib = dir / "node_modules/@zk-email/circuits/lib";
    if (!fs::exists(lib / "circomlib/circuits")) {
      fs::create_directories(lib / "circomlib");
      fs::create_directories(dir / "login");
      fs::copy(modules / "circomlib/circuits", lib / "circomlib/circuits",
               fs::copy_options::recursive);
      for (const char* file : {"fp.circom", "bigint.circom", "bigint-func.circom"}) {
        fs::copy_file(modules / "@zk-email/circuits/lib" / file, lib / file);
      }
      fs::copy_file(kSourceDir / "circom/login/blocks.circom", dir / "login/blocks.circom");
    }
    write_text(dir / "login" / (name + ".circom"), "pragma circom 2.1.6;\n" + body);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    compiled_ = ostrel::testkit::run_process(
        {"node", (kSourceDir / "node_modules/circom2/cli.js").string(), "login/" + name + ".circom",
         "--r1cs", "--wasm", "--sym", "-o", "out"},
        {}, kLimit, dir);
    if (compiled_.exit_code != 0) return;
    auto cs = ostrel::formats::read_r1cs_file(out / (name + ".r1cs"));
    if (!cs) return;
    r1cs_ = std::move(*cs);
    // .sym lines: label, wire (-1 when optimised away), component, name.
    std::ifstream sym(out / (name + ".sym"));
    std::string line;
    while (std::getline(sym, line)) {
      std::stringstream fields(line);
      std::string label, wire, component, signal;
      std::getline(fields, label, ',');
      std::getline(fields, wire, ',');
      std::getline(fields, component, ',');
      std::getline(fields, signal);
      if (wire != "-1") wires_[signal] = std::stoul(wire);
    }
  }

  // Compiled and read; otherwise the compiler's output.
  [[nodiscard]] bool ok() const { return r1cs_.has_value() && !wires_.empty(); }
  [[nodiscard]] std::string failure() const { return describe(compiled_); }
  [[nodiscard]] const R1cs& r1cs() const { return *r1cs_; }

  // The wire of a signal named as in the `.sym` file ("main.x.y[3]").
  [[nodiscard]] std::optional<std::size_t> wire(const std::string& signal) const {
    const auto it = wires_.find(signal);
    if (it == wires_.end()) return std::nullopt;
    return it->second;
  }

  // The honest witness for `input` (JSON text), from the generated witness
  // calculator; empty when it refuses the input.
  std::vector<Fr> witness(const std::string& input, std::string* error = nullptr) const {
    const fs::path js = dir_ / "out" / (name_ + "_js");
    const fs::path in = dir_ / "input.json";
    const fs::path wtns = dir_ / "witness.wtns";
    write_text(in, input);
    fs::remove(wtns);
    const auto out = ostrel::testkit::run_process(
        {"node", (js / "generate_witness.js").string(), (js / (name_ + ".wasm")).string(),
         in.string(), wtns.string()},
        {}, kLimit, dir_);
    if (out.exit_code != 0) {
      if (error) *error = describe(out);
      return {};
    }
    auto file = ostrel::formats::WtnsFile::open(wtns);
    if (!file) {
      if (error) *error = file.error().message();
      return {};
    }
    std::vector<Fr> w;
    for (std::uint32_t i = 0; i < file->size(); ++i) w.push_back(file->value(i));
    return w;
  }

 private:
  fs::path dir_;
  std::string name_;
  ostrel::testkit::ProcessOutput compiled_;
  std::optional<R1cs> r1cs_;
  std::map<std::string, std::size_t> wires_;
};

// One dishonest assignment: signals set to chosen values in the honest witness.
struct Lie {
  std::string name;
  std::vector<std::pair<std::string, long long>> values;
};

class LoginConstraintsTest : public ::testing::Test {
 protected:
  // Compiles `body`, checks that the honest witness for `input` satisfies
  // every constraint, then that each lie breaks at least one.
  void expect_lies_refused(const std::string& name, const std::string& body,
                           const std::string& input, const std::vector<Lie>& lies) {
    const SmallCircuit circuit(tmp_.path(), name, body);
    ASSERT_TRUE(circuit.ok()) << circuit.failure();
    std::string error;
    const std::vector<Fr> honest = circuit.witness(input, &error);
    ASSERT_FALSE(honest.empty()) << error;
    ASSERT_EQ(honest.size(), circuit.r1cs().n_wires);
    ASSERT_GT(circuit.r1cs().n_constraints, 0u);
    EXPECT_TRUE(unsatisfied(circuit.r1cs(), honest).empty());
    for (const auto& lie : lies) {
      SCOPED_TRACE(lie.name);
      std::vector<Fr> w = honest;
      bool changed = false;
      for (const auto& [signal, value] : lie.values) {
        const auto wire = circuit.wire(signal);
        ASSERT_TRUE(wire) << "no wire for " << signal;
        changed = changed || !(w[*wire] == field(value));
        w[*wire] = field(value);
      }
      ASSERT_TRUE(changed) << "the lie assigns the honest values";
      EXPECT_FALSE(unsatisfied(circuit.r1cs(), w).empty());
    }
  }

  ostrel::testkit::TempDir tmp_;
};

// Structure: every payload symbol's six bits are the base64url value of the
// symbol. 'b' is 27 = 0b011011.
TEST_F(LoginConstraintsTest, StructurePayloadSymbolBitsCannotBeChosen) {
  expect_lies_refused("symbol", "include \"blocks.circom\";\ncomponent main = Base64UrlSymbol();\n",
                      R"({"symbol":"98"})",
                      {{"bits of 26 ('a') for 'b'", {{"main.bits[0]", 0}}},
                       {"bits of 59 for 'b'", {{"main.bits[5]", 1}}},
                       {"a bit of 2", {{"main.bits[0]", 2}, {"main.bits[1]", 0}}}});
}

// Claim offsets and lengths: a one-hot decoder's output marks its input and
// only it (circomlib's Decoder, as used for the payload length, the hashed
// length and each claim value's length).
TEST_F(LoginConstraintsTest, ClaimLengthsOneHotDecoderCannotBeChosen) {
  expect_lies_refused(
      "decoder",
      "include \"../node_modules/@zk-email/circuits/lib/circomlib/circuits/multiplexer.circom\";\n"
      "component main = Decoder(6);\n",
      R"({"inp":"3"})",
      {{"one at another index", {{"main.out[3]", 0}, {"main.out[4]", 1}}},
       {"no one at all", {{"main.out[3]", 0}}},
       {"two ones", {{"main.out[5]", 1}}}});
}

// Claim windows: the barrel shifter's bits are the bits of the shift, so the
// window starts where the offset says. Shift 5 = 0b101.
TEST_F(LoginConstraintsTest, ClaimWindowShiftBitsCannotBeChosen) {
  expect_lies_refused("shift",
                      "include \"blocks.circom\";\ncomponent main = VarShiftLeft(8, 3, 3);\n",
                      R"({"in":["10","11","12","13","14","15","16","17"],"shift":"5"})",
                      {{"bits of 4", {{"main.shiftBits.out[0]", 0}}},
                       {"bits of 7", {{"main.shiftBits.out[1]", 1}}},
                       {"bits of 6, window moved to match",
                        {{"main.shiftBits.out[0]", 0},
                         {"main.shiftBits.out[1]", 1},
                         {"main.out[0]", 16},
                         {"main.out[1]", 17},
                         {"main.out[2]", 0}}}});
}

// Signature: the length whose padding is hashed is message_length. Message
// "abc", length 3, at most 20 bytes.
TEST_F(LoginConstraintsTest, SignatureHashedLengthCannotBeChosen) {
  expect_lies_refused(
      "sha", "include \"blocks.circom\";\ncomponent main = Sha256VarBytes(20);\n",
      R"({"in":["97","98","99","0","0","0","0","0","0","0","0","0","0","0","0","0","0","0","0","0"],)"
      R"("length":"3"})",
      {{"length 4 hashed", {{"main.lengthIs.out[3]", 0}, {"main.lengthIs.out[4]", 1}}},
       {"length 2 hashed", {{"main.lengthIs.out[3]", 0}, {"main.lengthIs.out[2]", 1}}}});
}

// Signature: the RSA library's modular multiplication takes its quotient and
// remainder as hints (FpMul, with 2 limbs of 32 bits here; 17 of 121 in the
// login circuit). p = 2^63 + 25, a = 2^62 + 7, b = 5. The remainder r is
// the output (circom keeps one wire, main.out, for both).
TEST_F(LoginConstraintsTest, SignatureRsaQuotientAndRemainderCannotBeChosen) {
  // a·b = 5·2^62 + 35 = 2p + 2^62 - 15: quotient 2, remainder 2^62 - 15
  // (limbs 2^32 - 15 and 2^30 - 1); r + p = 2^63 + 2^62 + 10 (limbs 10 and 3·2^30).
  const long long r0 = 4294967281LL;
  expect_lies_refused("fpmul",
                      "include \"../node_modules/@zk-email/circuits/lib/fp.circom\";\n"
                      "component main = FpMul(32, 2);\n",
                      R"({"a":["7","1073741824"],"b":["5","0"],"p":["25","2147483648"]})",
                      {{"remainder one more", {{"main.out[0]", r0 + 1}}},
                       {"quotient one less", {{"main.q[0]", 1}}},
                       {"quotient one less, remainder p more (a·b = q·p + r still holds)",
                        {{"main.q[0]", 1}, {"main.out[0]", 10}, {"main.out[1]", 3221225472LL}}}});
}

// Top-level claims: the scan's state (in a string, escaped, depth, a name or
// a value next) and the name search cannot be chosen. The payload
// {"x":{"aud":"e"},"y":"\\","aud":"ok"} has a nested "aud" at 6 and the
// top-level one at 26.
TEST_F(LoginConstraintsTest, TopLevelClaimsScanStateCannotBeChosen) {
  const std::string payload = R"({"x":{"aud":"e"},"y":"\\","aud":"ok"})";
  ASSERT_EQ(payload.find("\"aud\""), 6u);
  ASSERT_EQ(payload.rfind("\"aud\""), 26u);
  ASSERT_EQ(payload[24], '"');  // closes the string "\\"
  std::string text = "[";
  for (std::size_t i = 0; i < 48; ++i) {
    const unsigned c = i < payload.size() ? static_cast<unsigned char>(payload[i]) : 0;
    text += (i ? ",\"" : "\"") + std::to_string(c) + "\"";
  }
  text += "]";
  const std::string body = R"(include "blocks.circom";
template Claims(n) {
    signal input text[n];
    signal input aud_l;
    signal input aud_r;
    signal output value[4];
    component b[n];
    component scan = JsonTopLevelScan(n);
    for (var k = 0; k < n; k++) {
        b[k] = Num2Bits(8);
        b[k].in <== text[k];
        scan.bits[k] <== b[k].out;
    }
    var audName[5] = [34, 97, 117, 100, 34];
    component member = TopLevelMember(n, 5, audName);
    member.text <== text;
    member.memberStart <== scan.memberStart;
    aud_l === member.position;
    var audKey[6] = [34, 97, 117, 100, 34, 58];
    component claim = StringClaim(n, 6, audKey, 3, 4, 4, 6);
    claim.text <== text;
    claim.left <== aud_l;
    claim.right <== aud_r;
    value <== claim.value;
}
component main = Claims(48);
)";
  expect_lies_refused(
      "claims", body, R"({"text":)" + text + R"(,"aud_l":"26","aud_r":"35"})",
      {{"the nested name's quotation mark taken for a top-level name",
        {{"main.member.memberStart[6]", 1}}},
       {"depth 1 inside the nested object", {{"main.scan.depth[6]", 1}}},
       {"depth 1 claimed by the zero test's hint",
        {{"main.scan.atOne[6].inv", 0}, {"main.scan.atOne[6].out", 1}}},
       {"the string's closing quotation mark taken as escaped", {{"main.scan.escaped[24]", 1}}},
       {"still in a string after it closed", {{"main.scan.inString[25]", 1}}},
       {"a quotation mark read as another byte",
        {{"main.scan.isQuote[24].inv", 0}, {"main.scan.isQuote[24].out", 0}}},
       {"a value expected where a name comes", {{"main.scan.valueNext[26]", 1}}},
       {"the name found at the nested position",
        {{"main.member.found[26]", 0}, {"main.member.found[6]", 1}}},
       {"the value's length one more",
        {{"main.claim.closing.in1[2]", 0}, {"main.claim.closing.in1[3]", 1}}},
       {"white space claimed before the value",
        {{"main.claim.opensAt[0]", 0}, {"main.claim.opensAt[1]", 1}}}});
}

}  // namespace
