// The login circuit (circom/login/main.circom) driven through its compiled
// witness generator as the proof workers run it, on input.json files made by
// the service's own token issuance and input assembly.
//
// Soundness first: each way of breaking the statement (a forged or altered
// token, a nonce for other login inputs, another audience, wrong claim
// offsets, an address for another salt, subject or account) must make the
// witness generator fail, at the constraint that checks that part of the
// statement. Genuine logins in both issuance modes must give a witness whose
// public signals equal values computed here with OpenSSL (digests, big-number
// limbs and packing), and proofs from ostrel-prove on a development key must
// verify with snarkjs and with ostrel-verify.
//
// The compiled circuit comes from the CTest fixture login_circuit.compile
// (circom/tests/compile_cached.sh), cached in the build directory.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "circuit_support.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/login/address.hpp"
#include "ostrel/login/circuit_input.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/login/token.hpp"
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
using ostrel::login::testkit::oracle_packed;
using ostrel::login::testkit::oracle_sha256;
using ostrel::testkit::ProcessOutput;
using ostrel::testkit::run_process;

const fs::path kSourceDir = OSTREL_SOURCE_DIR;
const fs::path kCircuitDir = OSTREL_LOGIN_CIRCUIT_DIR;
constexpr auto kLimit = std::chrono::seconds(300);
constexpr std::size_t kPublicSignals = 28;

std::string as_text(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Bytes as_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Unpadded base64url, written out here rather than taken from the library.
std::string b64url(const Bytes& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// The nonce of component mode: base64url(SHA-256(ephemeral_pk || expiry || randomness)).
std::string derived_nonce(const Bytes& epk, const Bytes& expiry, const Bytes& rand) {
  return b64url(oracle_sha256(as_text(concat({epk, expiry, rand}))));
}

// SHA-256(account || subject cut or zero-padded to 64 bytes || salt).
Bytes oracle_address(const Bytes& account, std::string_view subject, const Bytes& salt) {
  Bytes fitted = as_bytes(subject.substr(0, std::min<std::size_t>(subject.size(), 64)));
  fitted.resize(64, 0);
  return oracle_sha256(as_text(concat({account, fitted, salt})));
}

// One login: the token's audience and subject and the values the prover
// submits with it.
struct Login {
  std::string aud;
  std::string subject;
  Bytes epk, rand, expiry, salt, account;
};

// The 28 public signals in the order the circuit declares them, computed
// from the login with OpenSSL.
std::vector<std::string> expected_public(const Login& login) {
  std::vector<std::string> out =
      ostrel::login::testkit::oracle_limbs(ostrel::login::testkit::test_key().n);
  out.push_back(ostrel::login::testkit::bn_decimal(login.expiry));
  for (auto& v : oracle_packed(login.epk)) out.push_back(v);
  Bytes aud = as_bytes(login.aud);
  aud.resize(155, 0);
  for (auto& v : oracle_packed(aud)) out.push_back(v);
  for (auto& v : oracle_packed(login.account)) out.push_back(v);
  const Bytes address = oracle_address(login.account, login.subject, login.salt);
  for (auto& v : oracle_packed(Bytes(address.begin() + 2, address.end()))) out.push_back(v);
  return out;
}

// Decimal text of a 32-byte little-endian field element.
std::string decimal_le(const std::uint8_t* le) {
  const Bytes be(std::make_reverse_iterator(le + 32), std::make_reverse_iterator(le));
  return ostrel::login::testkit::bn_decimal(be);
}

// Wires 1..count of a circom witness file (format "wtns" version 2: section 1
// holds the field element size, the prime and the wire count, section 2 the
// values, little-endian).
std::vector<std::string> witness_wires(const fs::path& path, std::size_t count) {
  const std::string data = ostrel::testkit::read_file(path);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, data.data() + at, 8);
    return v;
  };
  if (data.size() < 12 || data.compare(0, 4, "wtns") != 0) return {};
  std::size_t at = 12;
  std::size_t values = 0;
  std::uint32_t n8 = 0;
  for (std::uint32_t s = 0; s < u32(8) && at + 12 <= data.size(); ++s) {
    const std::uint32_t id = u32(at);
    const std::uint64_t size = u64(at + 4);
    if (id == 1) n8 = u32(at + 12);
    if (id == 2) values = at + 12;
    at += 12 + size;
  }
  if (n8 != 32 || values == 0 || values + 32 * (count + 1) > data.size()) return {};
  std::vector<std::string> out;
  for (std::size_t w = 1; w <= count; ++w) {
    out.push_back(decimal_le(reinterpret_cast<const std::uint8_t*>(data.data()) + values + 32 * w));
  }
  return out;
}

std::vector<std::string> json_strings(const fs::path& path) {
  std::vector<std::string> out;
  const json::value v = json::parse(ostrel::testkit::read_file(path));
  for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}

fs::path main_js() {
  return kCircuitDir / "main_js";
}

// The service's witness step: node main_js/generate_witness.js main_js/main.wasm
// input witness, in the job's workspace.
ProcessOutput generate_witness(const fs::path& work_dir, const fs::path& input,
                               const fs::path& witness) {
  return run_process({"node", (main_js() / "generate_witness.js").string(),
                      (main_js() / "main.wasm").string(), input.string(), witness.string()},
                     {}, kLimit, work_dir);
}

std::string snarkjs() {
  return (kSourceDir / "node_modules/snarkjs/build/cli.cjs").string();
}

// 1-based line of the only line of circom/<file> that contains `snippet`; 0
// when there is none or more than one.
int circuit_line(const std::string& file, std::string_view snippet) {
  return ostrel::testkit::circuit::circuit_line(kSourceDir / "circom" / file, snippet);
}

ostrel::login::ProofGenerationRequest request(std::string jwt, const Login& login) {
  return {std::move(jwt), std::nullopt, login.epk,    login.rand,
          login.expiry,   login.salt,   login.account};
}

// The signing input (header segment "." payload segment) of a token.
std::string signing_input_of(const std::string& jwt) {
  return jwt.substr(0, jwt.rfind('.'));
}

// A token over `signing_input` signed with the test token-signing key.
std::string signed_token(const std::string& signing_input) {
  const auto signature =
      ostrel::login::rsa_sign(ostrel::login::testkit::test_signing_key(), as_bytes(signing_input));
  if (!signature) return "no signature: " + signature.error().message();
  return signing_input + "." + b64url(*signature);
}

class LoginCircuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(main_js() / "main.wasm"))
        << "compiled circuit missing in " << kCircuitDir
        << "; run the tests through ctest (fixture login_circuit.compile)";
  }

  Login random_login(const std::string& aud, const std::string& subject) {
    return Login{aud,
                 subject,
                 random_bytes(rng_, 32),
                 random_bytes(rng_, 8),
                 random_bytes(rng_, 8),
                 random_bytes(rng_, 8),
                 random_bytes(rng_, 32)};
  }

  // Writes `input` as the service does (pretty JSON) and returns its path.
  fs::path write_input(const json::object& input, const std::string& name) {
    const fs::path path = tmp_.path() / (name + ".json");
    write_text(path, ostrel::core::to_pretty(input));
    return path;
  }

  ostrel::testkit::TempDir tmp_;
  std::mt19937 rng_{20250611};
};

// Genuine logins: tokens issued by the service in both modes (and one
// submitted token of another shape), their input.json from the service's
// input assembly, with random login inputs.
struct Genuine {
  std::string name;
  Login login;
  ostrel::Result<ostrel::login::ProofArtifacts> artifacts;
};

std::vector<Genuine> genuine_logins(const std::function<Login(std::string, std::string)>& make) {
  std::vector<Genuine> out;
  const std::string aud(ostrel::login::kTestAudience);
  {
    // Component path of the service (the artifacts made while issuing).
    JwtComponents c = JwtComponents::defaults();
    c.email = "first.user@example.org";
    Login login = make(aud, hex(oracle_sha256(c.email)));
    c.ephemeral_pk = login.epk;
    c.user_rand = login.rand;
    c.expiry_time = login.expiry;
    c.address_salt = login.salt;
    c.authority_account = login.account;
    out.push_back({"component mode, service's component path", login,
                   c.generate_proof_artifacts(&ostrel::login::testkit::test_signing_key())});
  }
  {
    // Component mode: issued, then submitted with other salt and account.
    Login login = make(aud, "");
    const auto issued = ostrel::login::generate_jwt_from_components(
        &ostrel::login::testkit::test_signing_key(), "second.user@example.org", login.epk,
        login.rand, login.expiry);
    if (issued) {
      login.subject = issued->sub_id;
      out.push_back({"component mode, submitted", login,
                     request(issued->jwt, login)
                         .into_artifacts(&ostrel::login::testkit::test_signing_key())});
    } else {
      out.push_back({"component mode, submitted", login, std::unexpected(issued.error())});
    }
  }
  for (const char* subject :
       {"", "u", "user-with-a-subject-of-sixty-three-bytes-for-the-fitting-rule."}) {
    // Nonce mode: the nonce is derived from the login inputs by the caller;
    // a random 64-digit subject, a 1-byte one and a 63-byte one.
    Login login = make(aud, subject);
    const auto nonce = derived_nonce(login.epk, login.expiry, login.rand);
    const auto issued = ostrel::login::generate_jwt_from_nonce(
        &ostrel::login::testkit::test_signing_key(), nonce,
        *subject ? std::optional<std::string_view>(subject) : std::nullopt);
    const std::string name = std::string("nonce mode, subject of ") +
                             std::to_string(issued ? issued->sub_id.size() : 0) + " bytes";
    if (issued) {
      login.subject = issued->sub_id;
      out.push_back({name, login,
                     request(issued->jwt, login)
                         .into_artifacts(&ostrel::login::testkit::test_signing_key())});
    } else {
      out.push_back({name, login, std::unexpected(issued.error())});
    }
  }
  // Submitted tokens of other shapes, signed with the service's key.
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  auto submitted = [&](std::string name, Login login, const std::string& payload) {
    const std::string jwt =
        signed_token(b64url(as_bytes(header)) + "." + b64url(as_bytes(payload)));
    out.push_back(
        {std::move(name), login,
         request(jwt, login).into_artifacts(&ostrel::login::testkit::test_signing_key())});
  };
  {
    // Other header, claims in another order, a 155-byte audience.
    Login login = make(std::string(155, 'c'), "subject-7");
    submitted("submitted token, 155-byte audience, claims reordered", login,
              R"({"sub":")" + login.subject + R"(","exp":1729448648,"aud":")" + login.aud +
                  R"(","nonce":")" + derived_nonce(login.epk, login.expiry, login.rand) +
                  R"(","iss":"issuer"})");
  }
  {
    // Members before the claims whose strings hold an escaped backslash at
    // their end, an escaped quotation mark, braces and brackets; a nested
    // object and an array of objects with members named like the claims,
    // after the top-level claims (the service reads the first occurrence).
    Login login = make(aud, "subject-9");
    submitted(
        "submitted token, escapes and brackets in earlier strings, nested look-alikes after", login,
        R"({"path":"C:\\dir\\","quote":"say \"hi\" {[","aud":")" + login.aud + R"(","sub":")" +
            login.subject + R"(","nonce":")" + derived_nonce(login.epk, login.expiry, login.rand) +
            R"(","exp":1729448648,"ext":{"aud":"other","sub":"x"},"list":[{"nonce":"y"}]})");
  }
  {
    // A 64-byte subject (the longest provable) and white space: around the
    // colons and between the members, as a pretty printer writes it.
    Login login = make(aud, std::string(64, 's'));
    submitted(
        "submitted token, 64-byte subject, pretty-printed", login,
        "{\n  \"iss\": \"issuer\",\n  \"aud\":\t\"" + login.aud + "\",\n  \"sub\":\r\n    \"" +
            login.subject + "\" ,\n  \"nonce\":" + std::string(15, ' ') + "\"" +
            derived_nonce(login.epk, login.expiry, login.rand) + "\",\n  \"exp\": 1729448648\n}\n");
  }
  {
    // The longest signing input (1024 bytes): a 64-byte subject and a long
    // member after the claims.
    Login login = make(aud, std::string(64, '7'));
    const std::string nonce = derived_nonce(login.epk, login.expiry, login.rand);
    std::string payload;
    for (std::size_t pad = 0; pad < 1024; ++pad) {
      payload = R"({"aud":")" + login.aud + R"(","sub":")" + login.subject + R"(","nonce":")" +
                nonce + R"(","exp":1729448648,"pad":")" + std::string(pad, 'p') + R"("})";
      if (b64url(as_bytes(header)).size() + 1 + b64url(as_bytes(payload)).size() >= 1024) break;
    }
    if (b64url(as_bytes(header)).size() + 1 + b64url(as_bytes(payload)).size() == 1024) {
      submitted("submitted token, 1024-byte signing input", login, payload);
    } else {
      out.push_back({"submitted token, 1024-byte signing input", login,
                     ostrel::fail("no payload gives a 1024-byte signing input")});
    }
  }
  return out;
}

TEST_F(LoginCircuitTest, GenuineLoginsOfBothModesGiveAWitnessWithTheExpectedPublicSignals) {
  const auto logins =
      genuine_logins([&](std::string aud, std::string sub) { return random_login(aud, sub); });
  ASSERT_EQ(logins.size(), 9u);
  std::vector<std::vector<std::string>> seen;
  for (std::size_t i = 0; i < logins.size(); ++i) {
    const auto& c = logins[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.artifacts) << c.artifacts.error().message();
    const fs::path input = tmp_.path() / ("genuine" + std::to_string(i) + ".json");
    ASSERT_TRUE(ostrel::login::write_json_file(input, c.artifacts->circuit_input));
    const fs::path witness = tmp_.path() / ("genuine" + std::to_string(i) + ".wtns");
    const auto out = generate_witness(tmp_.path(), input, witness);
    ASSERT_EQ(out.exit_code, 0) << describe(out);

    const auto expected = expected_public(c.login);
    ASSERT_EQ(expected.size(), kPublicSignals);
    EXPECT_EQ(witness_wires(witness, kPublicSignals), expected);
    seen.push_back(expected);
  }
  // The cases differ in every login-dependent signal group.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[0]);
}

TEST_F(LoginCircuitTest, ProofsOfBothModesVerifyWithSnarkjsAndOstrelVerify) {
  const auto logins =
      genuine_logins([&](std::string aud, std::string sub) { return random_login(aud, sub); });
  const fs::path zkey = tmp_.path() / "login.zkey";
  const fs::path vkey = tmp_.path() / "verification_key.json";
  {
    const auto out = run_process(
        {OSTREL_SETUP_BIN, (kCircuitDir / "main.r1cs").string(), zkey.string(), vkey.string()}, {},
        kLimit);
    ASSERT_EQ(out.exit_code, 0) << describe(out);
  }

  std::vector<fs::path> publics, proofs;
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {  // one per issuance mode
    const auto& c = logins[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.artifacts) << c.artifacts.error().message();
    const fs::path dir = tmp_.path() / ("proof" + std::to_string(i));
    fs::create_directories(dir);
    const fs::path input = dir / "input.json";
    ASSERT_TRUE(ostrel::login::write_json_file(input, c.artifacts->circuit_input));
    const auto witness = generate_witness(dir, input, dir / "witness.wtns");
    ASSERT_EQ(witness.exit_code, 0) << describe(witness);

    const auto prove =
        run_process({OSTREL_PROVE_BIN, zkey.string(), (dir / "witness.wtns").string(),
                     (dir / "proof.json").string(), (dir / "public.json").string()},
                    {}, kLimit);
    ASSERT_EQ(prove.exit_code, 0) << describe(prove);
    EXPECT_EQ(json_strings(dir / "public.json"), expected_public(c.login));

    const auto ours = run_process({OSTREL_VERIFY_BIN, vkey.string(), (dir / "public.json").string(),
                                   (dir / "proof.json").string()},
                                  {}, kLimit);
    EXPECT_EQ(ours.exit_code, 0) << describe(ours);
    const auto theirs = run_process({"node", snarkjs(), "groth16", "verify", vkey.string(),
                                     (dir / "public.json").string(), (dir / "proof.json").string()},
                                    {}, kLimit);
    EXPECT_EQ(theirs.exit_code, 0) << describe(theirs);
    EXPECT_NE(theirs.out.find("OK!"), std::string::npos) << describe(theirs);
    publics.push_back(dir / "public.json");
    proofs.push_back(dir / "proof.json");
  }

  // A proof does not verify for the other login's public signals.
  ASSERT_EQ(proofs.size(), 2u);
  const auto ours = run_process(
      {OSTREL_VERIFY_BIN, vkey.string(), publics[1].string(), proofs[0].string()}, {}, kLimit);
  EXPECT_NE(ours.exit_code, 0) << describe(ours);
  const auto theirs = run_process({"node", snarkjs(), "groth16", "verify", vkey.string(),
                                   publics[1].string(), proofs[0].string()},
                                  {}, kLimit);
  EXPECT_EQ(theirs.out.find("OK!"), std::string::npos) << describe(theirs);
}

// A frame of the witness generator's "Assert Failed." report: the template,
// the file below circom/ that defines it and the text of the line the frame
// must point at.
struct Frame {
  std::string template_name;
  std::string file;  // empty: any line
  std::string line_text;
};

struct Rejection {
  std::string name;
  ostrel::Result<json::object> input;
  std::vector<Frame> frames;  // innermost first
};

json::array strings(const std::vector<std::string>& values) {
  json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

ostrel::Result<json::object> input_of(ostrel::Result<ostrel::login::ProofArtifacts> artifacts) {
  if (!artifacts) return std::unexpected(artifacts.error());
  return artifacts->circuit_input.to_json();
}

// `input` with one change made by `change`.
ostrel::Result<json::object> changed(const ostrel::Result<json::object>& input,
                                     const std::function<void(json::object&)>& change) {
  if (!input) return input;
  json::object out = *input;
  change(out);
  return out;
}

TEST_F(LoginCircuitTest, WitnessGenerationFailsWhenAnyPartOfTheStatementIsBroken) {
  // The login every case starts from: a component-mode token from the
  // service, submitted with its login inputs.
  const Login login = random_login(std::string(ostrel::login::kTestAudience), "");
  const auto issued = ostrel::login::generate_jwt_from_components(
      &ostrel::login::testkit::test_signing_key(), "user@example.org", login.epk, login.rand,
      login.expiry);
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string jwt = issued->jwt;
  const std::string subject = issued->sub_id;
  const auto valid =
      input_of(request(jwt, login).into_artifacts(&ostrel::login::testkit::test_signing_key()));
  ASSERT_TRUE(valid) << valid.error().message();
  const std::string signing_input = signing_input_of(jwt);
  const std::string payload_text =
      ostrel::login::testkit::token_part(jwt, 1);  // decoded with OpenSSL
  const std::size_t period = number(*valid, "period");
  const std::size_t length = number(*valid, "message_length");

  // The frames each kind of failure must report.
  auto at = [](std::string text) {
    return Frame{"LoginProof", "login/main.circom", std::move(text)};
  };
  auto claim = [](std::string text) {
    return Frame{"StringClaim", "login/blocks.circom", std::move(text)};
  };
  const Frame signature_check{"RSAVerifier65537", "node_modules/@zk-email/circuits/lib/rsa.circom",
                              "bigPow.out[i] === padder.out[i];"};
  const Frame key_text{"ExpectText", "login/blocks.circom", "text[i] === expected[i];"};
  const Frame closing_quote = claim("closing.out === 34;");
  const Frame value_length = claim("endsAt.success === 1;");
  const Frame byte_inside =
      claim("inside[j] * (quote[j].out + backslash[j].out + control[j]) === 0;");
  const Frame nonce_member = at("nonce_l === nonceMember.position;");
  const Frame aud_member = at("aud_l === audMember.position;");
  const Frame sub_member = at("sub_l === subMember.position;");
  const Frame member_once{"TopLevelMember", "login/blocks.circom", "count === 1;"};
  const Frame nonce_value = at("nonceSymbol[s].out === nonceClaim.value[s];");
  const Frame aud_value = at("audClaim.value[k] === byte;");
  const Frame address_value = at("packed_address[0] === packed;");

  auto other_login = [&](auto&& edit) {
    Login other = login;
    edit(other);
    return input_of(
        request(jwt, other).into_artifacts(&ostrel::login::testkit::test_signing_key()));
  };
  auto payload_changed = [&](std::size_t index) {
    // One symbol of the payload segment replaced by another base64url symbol.
    return changed(valid, [&](json::object& o) {
      const std::size_t k = period + 1 + index;
      const char c = signing_input[k];
      o["message"].as_array()[k] = std::to_string(c == 'A' ? 'B' : 'A');
    });
  };
  auto with_offsets = [&](std::string_view left_key, std::size_t left, std::string_view right_key,
                          std::size_t right) {
    return changed(valid, [&](json::object& o) {
      set_member(o, left_key, std::to_string(left));
      set_member(o, right_key, std::to_string(right));
    });
  };
  auto packed_aud = [&](const std::string& value) {
    Bytes aud = as_bytes(value);
    aud.resize(155, 0);
    return strings(oracle_packed(aud));
  };
  auto packed_address = [&](const Bytes& account, std::string_view sub, const Bytes& salt) {
    const Bytes address = oracle_address(account, sub, salt);
    return strings(oracle_packed(Bytes(address.begin() + 2, address.end())));
  };

  const std::size_t aud_l = number(*valid, "aud_l"), aud_r = number(*valid, "aud_r");
  const std::size_t nonce_l = number(*valid, "nonce_l"), nonce_r = number(*valid, "nonce_r");
  const std::size_t sub_l = number(*valid, "sub_l"), sub_r = number(*valid, "sub_r");
  ASSERT_EQ(payload_text.substr(aud_l, 7), R"("aud":")");
  ASSERT_EQ(payload_text.substr(sub_l, 7), R"("sub":")");
  ASSERT_EQ(payload_text.substr(nonce_l, 9), R"("nonce":")");
  // The next quotation marks after the aud and sub values' closing ones.
  const std::size_t after_aud = payload_text.find('"', aud_r + 1);
  const std::size_t after_sub = payload_text.find('"', sub_r + 1);
  ASSERT_NE(after_aud, std::string::npos);
  ASSERT_NE(after_sub, std::string::npos);

  std::vector<Rejection> table;
  // Signature.
  {
    const auto other = ostrel::login::testkit::generate_key(2048, 65537);
    const auto key = ostrel::login::SigningKey::from_decimal(other.d, other.p, other.q);
    ASSERT_TRUE(key) << key.error().message();
    const auto signature = ostrel::login::rsa_sign(*key, as_bytes(signing_input));
    ASSERT_TRUE(signature);
    // The other key is random: its signature is refused by the range check
    // (signature < modulus) or by the power check, depending on the key.
    table.push_back({"signature from another key",
                     input_of(request(signing_input + "." + b64url(*signature), login)
                                  .into_artifacts(&ostrel::login::testkit::test_signing_key())),
                     {{"RSAVerifier65537", "", ""}, at("rsa.modulus <== modulus;")}});
  }
  {
    auto signature =
        ostrel::login::testkit::openssl_base64url_decode(jwt.substr(jwt.rfind('.') + 1));
    ASSERT_TRUE(signature);
    (*signature)[100] ^= 0x10;
    table.push_back({"one flipped bit of the signature",
                     input_of(request(signing_input + "." + b64url(*signature), login)
                                  .into_artifacts(&ostrel::login::testkit::test_signing_key())),
                     {signature_check, at("rsa.modulus <== modulus;")}});
  }
  table.push_back({"one changed symbol of the payload (in the iss value)",
                   payload_changed(40),
                   {signature_check, at("rsa.modulus <== modulus;")}});
  {
    // The classic forgery: another audience in the payload, the signature kept.
    std::string payload = payload_text;
    const std::string aud(ostrel::login::kTestAudience);
    payload.replace(payload.find(aud, aud_l), aud.size(), std::string(aud.size(), 'x'));
    const std::string forged = signing_input.substr(0, period + 1) + b64url(as_bytes(payload)) +
                               jwt.substr(jwt.rfind('.'));
    table.push_back(
        {"payload re-encoded with another audience, signature kept",
         input_of(
             request(forged, login).into_artifacts(&ostrel::login::testkit::test_signing_key())),
         {signature_check, at("rsa.modulus <== modulus;")}});
  }
  // Nonce.
  table.push_back({"nonce derived from another ephemeral key",
                   other_login([&](Login& l) { l.epk[7] ^= 1; }),
                   {nonce_value}});
  table.push_back(
      {"another user_rand", other_login([&](Login& l) { l.rand[7] ^= 1; }), {nonce_value}});
  table.push_back(
      {"another expiry", other_login([&](Login& l) { l.expiry[0] ^= 0x80; }), {nonce_value}});
  // Audience.
  table.push_back({"aud value differs from the claim in one byte",
                   changed(valid,
                           [&](json::object& o) {
                             std::string aud(ostrel::login::kTestAudience);
                             aud[10] ^= 1;
                             o["packed_aud_value"] = packed_aud(aud);
                           }),
                   {aud_value}});
  table.push_back({"aud value one byte short",
                   changed(valid,
                           [&](json::object& o) {
                             const std::string aud(ostrel::login::kTestAudience);
                             o["packed_aud_value"] = packed_aud(aud.substr(0, aud.size() - 1));
                           }),
                   {aud_value}});
  // Claim offsets.
  table.push_back({"nonce offsets one byte late",
                   with_offsets("nonce_l", nonce_l + 1, "nonce_r", nonce_r + 1),
                   {nonce_member}});
  table.push_back({"nonce_r one byte late",
                   with_offsets("nonce_l", nonce_l, "nonce_r", nonce_r + 1),
                   {value_length}});
  table.push_back(
      {"aud_l one byte early", with_offsets("aud_l", aud_l - 1, "aud_r", aud_r), {aud_member}});
  table.push_back(
      {"aud_r one byte early", with_offsets("aud_l", aud_l, "aud_r", aud_r - 1), {closing_quote}});
  table.push_back({"aud_r at the next quotation mark, aud value to match",
                   changed(valid,
                           [&](json::object& o) {
                             set_member(o, "aud_r", std::to_string(after_aud));
                             o["packed_aud_value"] =
                                 packed_aud(payload_text.substr(aud_l + 7, after_aud - aud_l - 7));
                           }),
                   {byte_inside}});
  table.push_back({"sub offsets pointing at the aud claim",
                   with_offsets("sub_l", aud_l, "sub_r", aud_r),
                   {sub_member}});
  table.push_back(
      {"sub_l one byte late", with_offsets("sub_l", sub_l + 1, "sub_r", sub_r), {sub_member}});
  table.push_back({"sub_r at the next quotation mark, address of that longer value",
                   changed(valid,
                           [&](json::object& o) {
                             set_member(o, "sub_r", std::to_string(after_sub));
                             o["packed_address"] = packed_address(
                                 login.account,
                                 payload_text.substr(sub_l + 7, after_sub - sub_l - 7), login.salt);
                           }),
                   {value_length}});
  // Address.
  table.push_back({"address computed with another salt",
                   changed(valid,
                           [&](json::object& o) {
                             Bytes salt = login.salt;
                             salt[3] ^= 4;
                             o["packed_address"] = packed_address(login.account, subject, salt);
                           }),
                   {address_value}});
  table.push_back({"address computed with another subject",
                   changed(valid,
                           [&](json::object& o) {
                             std::string sub = subject;
                             sub[0] = sub[0] == '0' ? '1' : '0';
                             o["packed_address"] = packed_address(login.account, sub, login.salt);
                           }),
                   {address_value}});
  table.push_back({"address computed with another authority account",
                   changed(valid,
                           [&](json::object& o) {
                             Bytes account = login.account;
                             account[31] ^= 1;
                             o["packed_address"] = packed_address(account, subject, login.salt);
                           }),
                   {address_value}});
  // Structure of the signing input.
  table.push_back(
      {"period one byte late",
       changed(valid,
               [&](json::object& o) { set_member(o, "period", std::to_string(period + 1)); }),
       {at("fromPeriod.out[0] === 46;")}});
  table.push_back({"message_length one short",
                   changed(valid,
                           [&](json::object& o) {
                             set_member(o, "message_length", std::to_string(length - 1));
                           }),
                   {{"Sha256VarBytes", "login/blocks.circom", "in[i] * atOrAfter[i] === 0;"},
                    at("digest.length <== message_length;")}});
  table.push_back(
      {"non-zero byte after message_length",
       changed(valid, [&](json::object& o) { o["message"].as_array()[length + 5] = "65"; }),
       {{"Sha256VarBytes", "login/blocks.circom", "in[i] * atOrAfter[i] === 0;"},
        at("digest.length <== message_length;")}});
  {
    // A correctly signed signing input whose payload segment holds a '+'
    // (standard base64, not base64url); input assembled by the service's
    // build_circuit_input from the genuine token's offsets and values.
    std::string plus = signing_input;
    plus[period + 1 + 40] = '+';
    const ostrel::login::SigningKey& key = ostrel::login::testkit::test_signing_key();
    const auto signature = ostrel::login::rsa_sign(key, as_bytes(plus));
    ASSERT_TRUE(signature);
    ostrel::login::ClaimOffsets offsets{aud_l, aud_r, nonce_l, nonce_r, sub_l, sub_r};
    const auto components = ostrel::login::LoginInputs::from_bytes(
        std::string(ostrel::login::kPlaceholderEmail), login.epk, login.rand, login.expiry,
        login.salt, login.account);
    ASSERT_TRUE(components) << components.error().message();
    ostrel::login::Address address{};
    const Bytes a = oracle_address(login.account, subject, login.salt);
    std::copy(a.begin(), a.end(), address.begin());
    const auto built =
        ostrel::login::build_circuit_input(plus, key.modulus(), *signature, offsets,
                                           ostrel::login::kTestAudience, address, *components);
    ASSERT_TRUE(built) << built.error().message();
    table.push_back({"a '+' in the payload segment, correctly signed",
                     built->to_json(),
                     {{"Base64UrlSymbol", "login/blocks.circom", "encode.out === symbol;"},
                      at("symbol[j].symbol <== fromPeriod.out[j + 1] + 65 * pastPayload[j];")}});
  }
  // Tokens of other shapes, signed with the service's key, whose input the
  // service assembles (it reads the first occurrence of each claim's text).
  const std::string aud(ostrel::login::kTestAudience);
  const std::string nonce = derived_nonce(login.epk, login.expiry, login.rand);
  auto signed_input = [&](const std::string& payload) {
    const std::string token =
        signed_token(signing_input.substr(0, period + 1) + b64url(as_bytes(payload)));
    return input_of(
        request(token, login).into_artifacts(&ostrel::login::testkit::test_signing_key()));
  };
  auto claims = [&](const std::string& aud_value, const std::string& sub_value) {
    return R"("aud":")" + aud_value + R"(","sub":")" + sub_value + R"(","nonce":")" + nonce +
           R"(","exp":1729448648)";
  };
  table.push_back({"17 bytes of white space after the aud claim's colon (at most 15 read)",
                   signed_input("{\"aud\":" + std::string(17, ' ') + "\"" + aud + "\"," +
                                claims(aud, "own").substr(aud.size() + 9) + "}"),
                   {claim("opened === 1;")}});
  // Claims that are not the top-level member.
  table.push_back({"aud in a nested object, before the top-level aud",
                   signed_input(R"({"ext":{"aud":"evil-client"},)" + claims(aud, "own") + "}"),
                   {aud_member}});
  table.push_back({"sub in an object inside an array, before the top-level sub",
                   signed_input(R"({"list":[1,{"sub":"victim-42"}],)" + claims(aud, "own") + "}"),
                   {sub_member}});
  table.push_back(
      {"sub in a nested object after a string holding a brace",
       signed_input(R"({"profile":{"note":"}","sub":"victim-42"},)" + claims(aud, "own") + "}"),
       {sub_member}});
  table.push_back(
      {"sub in a nested object after a string ending in an escaped backslash",
       signed_input(R"({"profile":{"note":"a\\","sub":"victim-42"},)" + claims(aud, "own") + "}"),
       {sub_member}});
  {
    // The offsets moved by the prover to a nested aud after the top-level one.
    const std::string payload = "{" + claims(aud, "own") + R"(,"ext":{"aud":"evil-client"}})";
    const std::size_t nested = payload.rfind(R"("aud":")");
    table.push_back({"aud offsets at a nested aud after the top-level one",
                     changed(signed_input(payload),
                             [&](json::object& o) {
                               set_member(o, "aud_l", std::to_string(nested));
                               set_member(o, "aud_r", std::to_string(nested + 7 + 11));
                               o["packed_aud_value"] = packed_aud("evil-client");
                             }),
                     {aud_member}});
  }
  table.push_back({"a second top-level aud",
                   signed_input(R"({"aud":"evil-client",)" + claims(aud, "own") + "}"),
                   {member_once}});
  table.push_back({"a second top-level sub",
                   signed_input("{" + claims(aud, "own") + R"(,"sub":"victim-42"})"),
                   {member_once}});
  // Values that are not their raw text, and subjects too long for the address.
  table.push_back({"an escaped quotation mark in aud",
                   signed_input("{" + claims(R"(client\"x)", "own") + "}"),
                   {byte_inside}});
  table.push_back({"an escaped quotation mark in sub",
                   signed_input("{" + claims(aud, R"(user\"1)") + "}"),
                   {byte_inside}});
  table.push_back({"a 65-byte subject",
                   signed_input("{" + claims(aud, std::string(65, 's')) + "}"),
                   {value_length}});
  table.push_back({"a 200-byte subject",
                   signed_input("{" + claims(aud, std::string(200, 's')) + "}"),
                   {value_length}});

  {
    // The unchanged input is accepted, so each failure below is the case's own.
    const fs::path input = write_input(*valid, "valid");
    const auto out = generate_witness(tmp_.path(), input, tmp_.path() / "valid.wtns");
    ASSERT_EQ(out.exit_code, 0) << describe(out);
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.input) << c.input.error().message();
    ASSERT_NE(json::value(*c.input), json::value(*valid));
    const fs::path input = write_input(*c.input, "broken" + std::to_string(i));
    const auto out = generate_witness(tmp_.path(), input,
                                      tmp_.path() / ("broken" + std::to_string(i) + ".wtns"));
    EXPECT_NE(out.exit_code, 0) << describe(out);
    EXPECT_NE(out.err.find("Assert Failed."), std::string::npos) << out.err;
    std::string pattern;
    for (const auto& frame : c.frames) {
      std::string line = "[0-9]+";
      if (!frame.file.empty()) {
        const int n = circuit_line(frame.file, frame.line_text);
        ASSERT_GT(n, 0) << "not exactly once in " << frame.file << ": " << frame.line_text;
        line = std::to_string(n);
      }
      pattern += "Error in template " + frame.template_name + "_[0-9]+ line: " + line + "\\s*";
    }
    EXPECT_TRUE(std::regex_search(out.err, std::regex(pattern))) << pattern << "\n" << out.err;
  }
}

}  // namespace
