/*
 * Tests how a JWT becomes the circuit's input and its metadata, along both routes: JwtComponents
 * issues a token itself, while ProofGenerationRequest takes one as given. Small helpers build
 * tokens from raw header and payload text and submit them with default login values, so a test
 * spells out just the part it varies. Many expected values come from the testkit's oracles, from
 * arithmetic in the test or from Python, not from the code under test. Later tests call
 * build_circuit_input and write_json_file directly, and the last one feeds in randomly edited
 * tokens.
 */
#include "ostrel/login/circuit_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <random>

#include "ostrel/core/json.hpp"
#include "ostrel/login/token.hpp"
#include "ostrel/testing/process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::login::Bytes;
using ostrel::login::CircuitInput;
using ostrel::login::encode_base64url;
using ostrel::login::JwtComponents;
using ostrel::login::ProofArtifacts;
using ostrel::login::ProofGenerationRequest;
using ostrel::login::ProofMetadata;
using ostrel::login::testkit::oracle_limbs;
using ostrel::login::testkit::oracle_packed;
using ostrel::login::testkit::test_key;
using ostrel::login::testkit::token_part;
using Strings = std::vector<std::string>;

// Takes everything but the token and email from the defaults, so between two requests the derived
// address can change only through the token's subject.
ProofGenerationRequest request_for(std::string jwt,
                                   std::optional<std::string> email = std::nullopt) {
  const JwtComponents d = JwtComponents::defaults();
  return ProofGenerationRequest{std::move(jwt), std::move(email), d.ephemeral_pk,     d.user_rand,
                                d.expiry_time,  d.address_salt,   d.authority_account};
}

ostrel::Result<ProofArtifacts> submit(std::string jwt,
                                      std::optional<std::string> email = std::nullopt) {
  return request_for(std::move(jwt), std::move(email))
      .into_artifacts(&ostrel::login::testkit::test_signing_key());
}

// Encodes the texts without parsing them, so broken JSON and invalid UTF-8 can be put in a token.
// The default signature is no real one, which submitted tokens get away with because it is not
// verified on this path.
std::string make_token(std::string_view header, std::string_view payload,
                       std::string_view signature = "sig") {
  return encode_base64url(header) + "." + encode_base64url(payload) + "." +
         encode_base64url(signature);
}

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";

// The audience is spliced in without escaping, and extra must start with its own comma. The text
// has no blanks because claims are found by exact text such as "aud": with the colon right after
// the quote.
std::string payload_with(std::string_view aud, std::string_view extra = "") {
  return R"({"aud":")" + std::string(aud) + R"(","nonce":"n0","exp":1729448648,"sub":"user-1")" +
         std::string(extra) + "}";
}

std::string read(const fs::path& path) {
  return ostrel::testkit::read_file(path);
}

// googletest builds a new fixture for each test, so tests do not see one another's files. The key
// belongs to the testkit, and the fixture just points to it.
class CircuitInputTest : public ::testing::Test {
 protected:
  const ostrel::login::SigningKey* key_ = &ostrel::login::testkit::test_signing_key();
  ostrel::testkit::TempDir tmp_;
};

TEST_F(CircuitInputTest, ComponentTokenSubmittedBackYieldsTheSameInput) {
  JwtComponents record = JwtComponents::defaults();
  record.email = "alice@example.com";
  const auto direct = record.generate_proof_artifacts(key_);
  ASSERT_TRUE(direct) << direct.error().message();
  // The comparisons below would also hold for a token with a wrong signature, so it is verified
  // here against the test key's modulus.
  EXPECT_TRUE(ostrel::login::testkit::verify_rs256(direct->metadata.jwt, test_key().n));

  // The issuance response carries the same token and derived values.
  const auto issued = ostrel::login::generate_jwt_from_components(
      key_, record.email, record.ephemeral_pk, record.user_rand, record.expiry_time);
  ASSERT_TRUE(issued);
  // Two separate calls can give the same token because PKCS#1 v1.5 signatures are deterministic:
  // the same signed text and key give the same bytes.
  EXPECT_EQ(issued->jwt, direct->metadata.jwt);
  EXPECT_EQ(issued->nonce, direct->metadata.nonce);
  EXPECT_EQ(issued->sub_id, direct->metadata.sub_id);

  // The same address, another one and none: the circuit input must come out the same in all three
  // cases, since the email reaches only the metadata.
  for (const std::optional<std::string>& email :
       {std::optional<std::string>("alice@example.com"),
        std::optional<std::string>("bob@example.org"), std::optional<std::string>()}) {
    const auto submitted = submit(direct->metadata.jwt, email);
    ASSERT_TRUE(submitted) << submitted.error().message();
    const fs::path a = tmp_.path() / "component" / "input.json";
    const fs::path b = tmp_.path() / "submitted" / "input.json";
    ASSERT_TRUE(ostrel::login::write_json_file(a, direct->circuit_input));
    ASSERT_TRUE(ostrel::login::write_json_file(b, submitted->circuit_input));
    EXPECT_EQ(read(a), read(b));
    // Guards the comparison above, which two empty files would also pass.
    EXPECT_FALSE(read(a).empty());

    // metadata.json differs only in mode and, with another address or none, in email.
    boost::json::object ma = boost::json::parse(direct->metadata.to_json_text()).as_object();
    boost::json::object mb = boost::json::parse(submitted->metadata.to_json_text()).as_object();
    EXPECT_EQ(ma["mode"], "component_based");
    EXPECT_EQ(mb["mode"], "submitted_jwt");
    EXPECT_EQ(mb["email"].as_string(),
              email ? *email : std::string(ostrel::login::kPlaceholderEmail));
    // Boost's erase may move the last member into the gap. Removing the same names in the same
    // order from both objects keeps their orders comparable for the text check below.
    ma.erase("mode");
    mb.erase("mode");
    ma.erase("email");
    mb.erase("email");
    EXPECT_EQ(ostrel::core::to_pretty(ma), ostrel::core::to_pretty(mb));
  }
}

TEST_F(CircuitInputTest, InputAgreesWithIndependentComputations) {
  const JwtComponents record = JwtComponents::defaults();
  const auto art = record.generate_proof_artifacts(key_);
  ASSERT_TRUE(art);
  const CircuitInput& in = art->circuit_input;
  const std::string& jwt = art->metadata.jwt;
  // The signing input is everything before the last dot, that is the encoded header, a dot and the
  // encoded payload.
  const std::string signing_input = jwt.substr(0, jwt.rfind('.'));
  const std::string payload = token_part(jwt, 1);

  ASSERT_EQ(in.message.size(), 1024u);
  EXPECT_EQ(in.message_length, std::to_string(signing_input.size()));
  // The message is one decimal string per byte, filled with "0" up to 1024 entries; message_length
  // tells where the real bytes end.
  for (std::size_t k = 0; k < 1024; ++k) {
    const int expected =
        k < signing_input.size() ? static_cast<unsigned char>(signing_input[k]) : 0;
    ASSERT_EQ(in.message[k], std::to_string(expected)) << k;
  }
  EXPECT_EQ(in.modulus, oracle_limbs(test_key().n));
  // A 2048-bit modulus needs 17 limbs of 121 bits, as 16 hold just 1936.
  EXPECT_EQ(in.modulus.size(), 17u);
  const auto sig = ostrel::login::testkit::openssl_base64url_decode(jwt.substr(jwt.rfind('.') + 1));
  EXPECT_EQ(in.signature, oracle_limbs(*sig));
  // The index of the first dot, which equals the length of the encoded header.
  EXPECT_EQ(in.period, std::to_string(jwt.find('.')));

  // Offsets point at the quotes around each claim in the decoded payload.
  const auto check_claim = [&](std::string_view key, const std::string& l, const std::string& r,
                               const std::string& value) {
    const std::size_t left = std::stoul(l), right = std::stoul(r);
    EXPECT_EQ(payload.compare(left, key.size(), key), 0) << key;
    EXPECT_EQ(payload[left], '"');
    EXPECT_EQ(payload[right], '"');
    EXPECT_EQ(payload.substr(left + key.size() + 1, right - left - key.size() - 1), value) << key;
  };
  check_claim(R"("aud":)", in.aud_l, in.aud_r, std::string(ostrel::login::kTestAudience));
  check_claim(R"("nonce":)", in.nonce_l, in.nonce_r, art->metadata.nonce);
  check_claim(R"("sub":)", in.sub_l, in.sub_r, art->metadata.sub_id);

  // The expiry time is packed into a single number, whereas user_rand and salt stay as one decimal
  // string per byte.
  EXPECT_EQ(in.packed_expiry_time, "1756186040");
  EXPECT_EQ(in.user_rand, (Strings{"0", "0", "0", "0", "0", "19", "51", "55"}));
  EXPECT_EQ(in.salt, Strings(8, "0"));
  EXPECT_EQ(in.packed_ephemeral_pk, oracle_packed(record.ephemeral_pk));
  EXPECT_EQ(in.packed_authority_account, oracle_packed(record.authority_account));
  // The audience is filled with zeros to 155 bytes before packing. That makes five elements of 31
  // bytes, so their number does not depend on how long the audience is.
  Bytes aud(155, 0);
  std::copy(ostrel::login::kTestAudience.begin(), ostrel::login::kTestAudience.end(), aud.begin());
  EXPECT_EQ(in.packed_aud_value, oracle_packed(aud));
  ASSERT_EQ(in.packed_aud_value.size(), 5u);

  // The address: SHA-256 of account || subject (64 bytes) || salt, computed here.
  std::string preimage(record.authority_account.begin(), record.authority_account.end());
  preimage += art->metadata.sub_id;  // a 64-character hex subject
  preimage += std::string(8, '\0');
  const Bytes address = ostrel::login::testkit::oracle_sha256(preimage);
  EXPECT_EQ(art->metadata.derived_address_hex, ostrel::login::to_hex(address));
  // The circuit gets the digest without its first two bytes, and the remaining 30 fit in one
  // element. The metadata keeps all 32 bytes as hex.
  EXPECT_EQ(in.packed_address, oracle_packed(Bytes(address.begin() + 2, address.end())));
  ASSERT_EQ(in.packed_address.size(), 1u);
}

TEST_F(CircuitInputTest, ProofPathMetadata) {
  // typ stands before alg here, and b before a in the payload, so a parser that sorted members
  // would fail the compact comparisons below.
  const std::string header = R"({"typ":"JWT","alg":"RS256","kid":"k"})";
  const std::string payload = payload_with("aud-x", R"(,"z":[1,{"b":2,"a":1}])");
  const std::string jwt = make_token(header, payload);
  const auto art = submit(jwt);
  ASSERT_TRUE(art) << art.error().message();
  const ProofMetadata& m = art->metadata;
  EXPECT_EQ(m.jwt, jwt);
  EXPECT_EQ(m.email, ostrel::login::kPlaceholderEmail);
  EXPECT_EQ(m.nonce, "n0");
  EXPECT_EQ(m.sub_id, "user-1");
  EXPECT_EQ(m.mode, "submitted_jwt");
  // Header and payload as parsed, member order kept.
  EXPECT_EQ(m.header.compact(), header);
  EXPECT_EQ(m.payload.compact(), payload);
  const JwtComponents d = JwtComponents::defaults();
  EXPECT_EQ(m.ephemeral_pk, d.ephemeral_pk);
  EXPECT_EQ(m.authority_account, d.authority_account);
  std::string preimage(d.authority_account.begin(), d.authority_account.end());
  // The subject has 6 bytes, so 58 zeros fill its 64-byte field; the last 8 zeros are the default
  // salt.
  preimage += "user-1" + std::string(58, '\0') + std::string(8, '\0');
  EXPECT_EQ(m.derived_address_hex,
            ostrel::login::to_hex(ostrel::login::testkit::oracle_sha256(preimage)));
  // The signature is passed on unchecked.
  EXPECT_EQ(art->circuit_input.signature, oracle_limbs(Bytes{'s', 'i', 'g'}));
}

// metadata.json keeps every number of the token exactly as written and stays
// valid JSON; Python's parser (with decimals, refusing NaN and Infinity) is
// the independent reader.
TEST_F(CircuitInputTest, MetadataKeepsNumbersExactly) {
  const std::string header = R"({"alg":"RS256","typ":"JWT","v":1.5,"w":[0.1,2E-3]})";
  // These numbers are lost in common number types: the 23-digit integers exceed 64 bits, 1e400
  // overflows a double and -4.9e-500 underflows to zero. Others would keep their value but not
  // their spelling, such as 1E+2 or 1.0.
  const std::string payload = payload_with(
      "a", R"(,"big":12345678901234567890123,"huge":1e400,"half":1.5,"neg":-0.0,)"
           R"("e":1E+2,"tiny":-4.9e-500,"list":[1.0,-12345678901234567890123,{"x":7.25e1}])");
  const auto art = submit(make_token(header, payload));
  ASSERT_TRUE(art) << art.error().message();
  const fs::path path = tmp_.path() / "metadata.json";
  ASSERT_TRUE(ostrel::login::write_json_file(path, art->metadata));
  const std::string text = read(path);
  // Commas and line ends are part of the patterns, so a number with extra digits would not match.
  // The search is for substrings, so leading blanks only set a minimum indentation.
  for (const char* kept :
       {R"("big": 12345678901234567890123,)", R"("huge": 1e400,)", R"("half": 1.5,)",
        R"("neg": -0.0,)", R"("e": 1E+2,)", R"("tiny": -4.9e-500,)", R"("v": 1.5,)", "    1.0,\n",
        "    -12345678901234567890123,\n", R"("x": 7.25e1)", "      0.1,\n", "      2E-3\n"}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  const std::string script = R"(
import decimal, json, sys
def refuse(word):
    raise ValueError("not JSON: " + word)
doc = json.load(open(sys.argv[1]), parse_float=decimal.Decimal, parse_constant=refuse)
h, p = doc["header"], doc["payload"]
print(" ".join(str(v) for v in [h["v"], *h["w"], p["big"], p["huge"], p["half"], p["neg"],
                                p["e"], p["tiny"], *p["list"][:2], p["list"][2]["x"]]))
)";
  // With -c, Python puts the first argument after the script in sys.argv[1], which is the file's
  // path here.
  const auto out = ostrel::testkit::run_process({"python3", "-c", script, path.string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Decimal prints in its own style, so 2E-3 shows as 0.002 and 7.25e1 as 72.5. The digits and the
  // sign of -0.0 are still exact.
  EXPECT_EQ(out.out,
            "1.5 0.1 0.002 12345678901234567890123 1E+400 1.5 -0.0 1E+2 -4.9E-500 1.0 "
            "-12345678901234567890123 72.5\n");
}

// A member name given twice in the token's header or payload appears once in
// metadata.json, at its first place with its last value, as Python's parser
// (the oracle) reads the segments; numbers stay exact.
TEST_F(CircuitInputTest, MetadataRepeatedNamesAsParsedObjects) {
  const std::string header = R"({"alg":"none","typ":"JWT","alg":"RS256","kid":{"a":1,"a":2.50}})";
  const std::string payload =
      payload_with("a", R"(,"x":1,"y":[1.0],"x":12345678901234567890123,"y":{"z":1e400,"z":-0.0})");
  const auto art = submit(make_token(header, payload));
  ASSERT_TRUE(art) << art.error().message();
  const fs::path path = tmp_.path() / "metadata.json";
  ASSERT_TRUE(ostrel::login::write_json_file(path, art->metadata));
  // object_pairs_hook=list turns objects into lists of pairs, so a name written twice in the file
  // would still be visible. The expected side goes through Python's dict, which keeps a name's
  // first place and its last value. Decimals compare by value, so 2.5 would equal 2.50 here.
  const std::string script = R"(
import decimal, json, sys
doc = json.load(open(sys.argv[1]), parse_float=decimal.Decimal, object_pairs_hook=list)
for name, text in (("header", sys.argv[2]), ("payload", sys.argv[3])):
    written = dict(doc)[name]
    expected = json.loads(text, parse_float=decimal.Decimal)
    def pairs(v):
        if isinstance(v, dict):
            return [(k, pairs(x)) for k, x in v.items()]
        if isinstance(v, list):
            return [pairs(x) for x in v]
        return v
    def plain(v):
        if isinstance(v, list) and all(isinstance(x, tuple) for x in v) and v:
            return [(k, plain(x)) for k, x in v]
        if isinstance(v, list):
            return [plain(x) for x in v]
        return v
    if plain(written) != pairs(expected):
        print(name, plain(written), pairs(expected))
        sys.exit(1)
print("ok")
)";
  const auto out =
      ostrel::testkit::run_process({"python3", "-c", script, path.string(), header, payload});
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.out, "ok\n");
  // Checks the spelling that the script cannot: 2.50 keeps its final zero, and alg stays first
  // with the value given last.
  EXPECT_EQ(art->metadata.header.compact(), R"({"alg":"RS256","typ":"JWT","kid":{"a":2.50}})");
}

// Header and payload take the nesting depth of request bodies: 128 levels.
TEST_F(CircuitInputTest, TokenSegmentsTakeTheRequestBodyDepth) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The payload object is itself one level, so 127 arrays inside it make 128 and pass, while 128
  // arrays make 129 and fail.
  const std::string payload_127 = payload_with("a", R"(,"deep":)" + nested(127));
  const std::string payload_128 = payload_with("a", R"(,"deep":)" + nested(128));
  const std::string header_127 = R"({"alg":"RS256","deep":)" + nested(127) + "}";
  const std::string header_128 = R"({"alg":"RS256","deep":)" + nested(128) + "}";
  EXPECT_TRUE(submit(make_token(kHeader, payload_127)));
  EXPECT_TRUE(submit(make_token(header_127, payload_with("a"))));
  // A bare array has no object around it, so 128 brackets are exactly the limit. It also shows
  // that a header need not be a JSON object to be accepted.
  EXPECT_TRUE(submit(make_token(nested(128), payload_with("a"))));
  const auto deep_payload = submit(make_token(kHeader, payload_128));
  ASSERT_FALSE(deep_payload);
  EXPECT_EQ(deep_payload.error().message(), "failed to parse JWT payload");
  const auto deep_header = submit(make_token(header_128, payload_with("a")));
  ASSERT_FALSE(deep_header);
  EXPECT_EQ(deep_header.error().message(), "failed to parse JWT header");
  EXPECT_FALSE(submit(make_token(nested(129), payload_with("a"))));
}

TEST_F(CircuitInputTest, EmptySignaturePartGivesTheZeroLimb) {
  std::string jwt = make_token(kHeader, payload_with("a"));
  // Cuts after the last dot and keeps the dot, so the token still has three parts and the third is
  // empty. No bytes become the single limb "0", not an empty list.
  jwt.erase(jwt.rfind('.') + 1);
  const auto art = submit(jwt);
  ASSERT_TRUE(art) << art.error().message();
  EXPECT_EQ(art->circuit_input.signature, Strings{"0"});
}

TEST_F(CircuitInputTest, AudienceLimit) {
  // 155 is the last length accepted and 156 the first refused. Length 0 is valid too and packs to
  // zeros.
  for (std::size_t len : {0u, 1u, 154u, 155u, 156u, 300u}) {
    const std::string aud(len, 'a');
    const auto art = submit(make_token(kHeader, payload_with(aud)));
    if (len > 155) {
      ASSERT_FALSE(art) << len;
      EXPECT_EQ(art.error().message(), "aud claim exceeds 155 bytes");
      continue;
    }
    ASSERT_TRUE(art) << len << ": " << art.error().message();
    Bytes padded(aud.begin(), aud.end());
    padded.resize(155, 0);
    EXPECT_EQ(art->circuit_input.packed_aud_value, oracle_packed(padded)) << len;
  }
}

// A token whose signing input has exactly `length` bytes (header padded).
std::string token_of_length(std::size_t length) {
  for (std::size_t h = 0; 4 * h / 3 < length; ++h) {
    for (std::size_t p = 0; p < 4; ++p) {
      const std::string header = R"({"alg":"RS256","pad":")" + std::string(h, 'x') + "\"}";
      const std::string payload = payload_with("a", R"(,"p":")" + std::string(p, 'y') + "\"");
      const std::string jwt = make_token(header, payload);
      // The last dot's index is the number of bytes before it, which is the length of the signing
      // input.
      if (jwt.rfind('.') == length) return jwt;
    }
  }
  return {};
}

TEST_F(CircuitInputTest, SigningInputLimit) {
  const std::string exact = token_of_length(1024);
  ASSERT_FALSE(exact.empty());
  const auto art = submit(exact);
  ASSERT_TRUE(art) << art.error().message();
  EXPECT_EQ(art->circuit_input.message_length, "1024");
  EXPECT_EQ(art->circuit_input.message.size(), 1024u);
  // At exactly 1024 bytes the last entry is real data. The count of "0" entries below must be
  // zero, as no character of an encoded token has the code 0.
  EXPECT_EQ(art->circuit_input.message.back(),
            std::to_string(static_cast<unsigned char>(exact[1023])));
  EXPECT_EQ(std::count(art->circuit_input.message.begin(), art->circuit_input.message.end(), "0"),
            0);

  for (std::size_t len : {1025u, 1026u, 4000u}) {
    const std::string jwt = token_of_length(len);
    ASSERT_FALSE(jwt.empty()) << len;
    const auto over = submit(jwt);
    ASSERT_FALSE(over) << len;
    EXPECT_EQ(over.error().message(), "JWT length exceeds the supported maximum of 1024 bytes");
  }
}

// Each row fails at one stage, and together they fix the order: split into parts, decode, parse
// the JSON, then look up the claims. has_cause marks the rows whose error must carry the parser's
// own message underneath.
TEST_F(CircuitInputTest, ProofPathErrors) {
  const std::string good_payload = payload_with("a");
  const std::string p64 = encode_base64url(good_payload);
  const std::string h64 = encode_base64url(kHeader);
  struct Case {
    std::string name, jwt, message;
    bool has_cause = false;
  };
  const std::vector<Case> cases = {
      {"no-dots", "abc", "invalid JWT format; expected header.payload.signature"},
      {"empty", "", "invalid JWT format; expected header.payload.signature"},
      {"two-parts", h64 + "." + p64, "invalid JWT format; expected header.payload.signature"},
      {"four-parts", h64 + "." + p64 + ".c.d",
       "invalid JWT format; expected header.payload.signature"},
      {"header-base64", "ab+c." + p64 + ".c",
       "Base64 decode failed: invalid symbol '+' at offset 2"},
      {"header-length", "abcde." + p64 + ".c", "Base64 decode failed: invalid length"},
      {"payload-base64", h64 + ".a/bc.c", "Base64 decode failed: invalid symbol '/' at offset 1"},
      {"signature-base64", h64 + "." + p64 + ".QR",
       "Base64 decode failed: invalid last symbol 'R' at offset 1"},
      {"blank-kept", h64 + "  ." + p64 + ".c",
       "Base64 decode failed: invalid symbol byte 0x20 at offset " + std::to_string(h64.size())},
      {"empty-header", "." + p64 + ".c2ln", "failed to parse JWT header", true},
      {"header-not-json", make_token("not json", good_payload), "failed to parse JWT header", true},
      {"header-extra", make_token(R"({"a":1} x)", good_payload), "failed to parse JWT header",
       true},
      {"payload-not-json", make_token(kHeader, R"({"aud":"a")"), "failed to parse JWT payload",
       true},
      {"payload-bad-utf8", make_token(kHeader, payload_with("\xff")), "failed to parse JWT payload",
       true},
      {"no-claims", make_token(kHeader, "{}"), "claim `\"aud\":` not found"},
      {"no-nonce", make_token(kHeader, R"({"aud":"a","exp":1,"sub":"s"})"),
       "claim `\"nonce\":` not found"},
      {"no-exp", make_token(kHeader, R"({"aud":"a","nonce":"n","sub":"s"})"),
       "claim `\"exp\":` not found"},
      // Claim values are read only after the payload parsed as JSON.
      {"exp-empty", make_token(kHeader, R"({"aud":"a","nonce":"n","exp":,"sub":"s"})"),
       "failed to parse JWT payload", true},
      {"no-sub", make_token(kHeader, R"({"aud":"a","nonce":"n","exp":1})"),
       "claim `\"sub\":` not found"},
      {"spaced-key", make_token(kHeader, R"({"aud" : "a","nonce":"n","exp":1,"sub":"s"})"),
       "claim `\"aud\":` not found"},
  };
  for (const Case& c : cases) {
    const auto art = submit(c.jwt);
    ASSERT_FALSE(art) << c.name;
    EXPECT_EQ(art.error().message(), c.message) << c.name;
    if (c.has_cause) {
      ASSERT_NE(art.error().cause(), nullptr) << c.name;
      EXPECT_FALSE(art.error().cause()->message().empty()) << c.name;
    }
  }
}

TEST_F(CircuitInputTest, LengthsAreCheckedFirst) {
  struct Case {
    std::size_t pk, rand, exp, salt, acct;
    const char* message;
  };
  // The first row has two wrong lengths and expects the message for ephemeral_pk, so the fields
  // are checked in a fixed order.
  const Case cases[] = {
      {31, 8, 8, 8, 0, "field `ephemeral_pk` must be 32 bytes long, found 31"},
      {32, 9, 8, 8, 32, "field `user_rand` must be 8 bytes long, found 9"},
      {32, 8, 7, 8, 32, "field `expiry_time` must be 8 bytes long, found 7"},
      {32, 8, 8, 0, 32, "field `address_salt` must be 8 bytes long, found 0"},
      {32, 8, 8, 8, 31, "field `authority_account` must be 32 bytes long, found 31"},
  };
  for (const Case& c : cases) {
    // This text would fail as a token, so getting a length message shows that the fields are
    // checked before the token is read.
    ProofGenerationRequest r = request_for("not a token");
    r.ephemeral_pk.resize(c.pk);
    r.user_rand.resize(c.rand);
    r.expiry_time.resize(c.exp);
    r.address_salt.resize(c.salt);
    r.authority_account.resize(c.acct);
    const auto art = std::move(r).into_artifacts(key_);
    ASSERT_FALSE(art);
    EXPECT_EQ(art.error().message(), c.message);
  }
  // The issuing route applies the same check with the same wording.
  JwtComponents record = JwtComponents::defaults();
  record.address_salt.resize(9);
  const auto art = record.generate_proof_artifacts(key_);
  ASSERT_FALSE(art);
  EXPECT_EQ(art.error().message(), "field `address_salt` must be 8 bytes long, found 9");
}

TEST(CircuitInput, WithoutAKeyBothProducersFail) {
  const auto submitted =
      request_for(make_token(kHeader, payload_with("a"))).into_artifacts(nullptr);
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().message(), "token-signing key is not configured");
  // The length check comes before the key is needed.
  const auto over = request_for(token_of_length(1025)).into_artifacts(nullptr);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JWT length exceeds the supported maximum of 1024 bytes");
  const auto component = JwtComponents::defaults().generate_proof_artifacts(nullptr);
  ASSERT_FALSE(component);
  EXPECT_EQ(component.error().message(), "token-signing key is not configured");
}

TEST(BuildCircuitInput, Errors) {
  const ostrel::login::LoginInputs record = *JwtComponents::defaults().checked();
  const Bytes modulus(256, 0xC5);
  const ostrel::login::Address address{};
  // The builder does not search the payload: claim offsets and audience are passed in, so the
  // signing inputs here need not be real tokens.
  const auto build = [&](std::string_view signing_input, std::string_view aud,
                         const ostrel::login::LoginInputs& r) {
    return ostrel::login::build_circuit_input(signing_input, modulus, Bytes{1}, {}, aud, address,
                                              r);
  };
  const std::string long_input(5000, 'x');
  // Inputs of the wrong length never reach the builder: the check that makes
  // LoginInputs refuses them.
  JwtComponents bad = JwtComponents::defaults();
  bad.user_rand.clear();
  struct Case {
    ostrel::Result<CircuitInput> result;
    const char* message;
  };
  // The rows hold results, not arguments, so all builder calls have run by the time the loop
  // starts.
  const Case cases[] = {
      {build("headerpayload", "a", record), "failed to find separator in JWT message"},
      {build("", "a", record), "failed to find separator in JWT message"},
      {build("h.p", std::string(156, 'a'), record), "aud claim exceeds 155 bytes"},
      // The aud check comes before the separator check.
      {build("hp", std::string(156, 'a'), record), "aud claim exceeds 155 bytes"},
      {build(std::string_view(long_input).substr(0, 1025), "a", record),
       "JWT length exceeds the supported maximum of 1024 bytes"},
      {build(long_input, "a", record), "JWT length exceeds the supported maximum of 1024 bytes"},
  };
  const auto unchecked = bad.checked();
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message(), "field `user_rand` must be 8 bytes long, found 0");
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // The smallest input accepted: a lone dot gives an empty header, so period is 0, the length is 1
  // and the first byte is 46, the code of the dot. An empty audience still packs to five elements.
  const auto ok = build(".", "", record);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->period, "0");
  EXPECT_EQ(ok->message_length, "1");
  EXPECT_EQ(ok->message[0], "46");
  EXPECT_EQ(ok->packed_aud_value, Strings(5, "0"));
  EXPECT_EQ(ok->modulus, oracle_limbs(modulus));
}

TEST(WriteJsonFile, PrettyFormatWithoutFinalNewline) {
  ostrel::testkit::TempDir tmp;
  ProofMetadata m;
  m.jwt = "a.b.c";
  m.email = "e@example.com";
  m.nonce = "n";
  m.sub_id = "s\"q";
  m.derived_address_hex = "00ff";
  m.mode = "submitted_jwt";
  m.header = *ostrel::core::ExactJson::parse(R"({"alg":"RS256"})");
  m.payload = *ostrel::core::ExactJson::parse(R"({"exp":1,"o":{},"l":[]})");
  m.ephemeral_pk = {1, 2};
  m.user_rand = {};
  m.expiry_time = {255};
  m.authority_account = {0};
  m.address_salt = {9};
  // Neither of the two directories exists yet, so the writer has to create the parents.
  const fs::path path = tmp.path() / "deep" / "er" / "metadata.json";
  ASSERT_TRUE(ostrel::login::write_json_file(path, m));
  // The whole text is compared, which fixes the member order, the two-blank indentation, empty
  // arrays and objects on one line, and the absence of a final newline.
  EXPECT_EQ(read(path), R"({
  "jwt": "a.b.c",
  "email": "e@example.com",
  "nonce": "n",
  "sub_id": "s\"q",
  "derived_address_hex": "00ff",
  "mode": "submitted_jwt",
  "header": {
    "alg": "RS256"
  },
  "payload": {
    "exp": 1,
    "o": {},
    "l": []
  },
  "ephemeral_pk": [
    1,
    2
  ],
  "user_rand": [],
  "expiry_time": [
    255
  ],
  "authority_account": [
    0
  ],
  "address_salt": [
    9
  ]
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the whole token, so only its owner may read or write it. The mask drops the
  // file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing again replaces the file.
  m.nonce = "second";
  ASSERT_TRUE(ostrel::login::write_json_file(path, m));
  EXPECT_NE(read(path).find(R"("nonce": "second")"), std::string::npos);
}

TEST(WriteJsonFile, InputMembersInFileOrder) {
  ostrel::testkit::TempDir tmp;
  // The offsets 1 to 6 go in as the pairs for aud, nonce and sub, while the file lists nonce
  // before aud. Distinct numbers make a mix-up show in the checks below.
  const auto input = ostrel::login::build_circuit_input(
      "h.p", Bytes{1, 0}, Bytes{2}, {1, 2, 3, 4, 5, 6}, "aud", ostrel::login::Address{},
      *JwtComponents::defaults().checked());
  ASSERT_TRUE(input);
  const fs::path path = tmp.path() / "input.json";
  ASSERT_TRUE(ostrel::login::write_json_file(path, *input));
  const std::string text = read(path);
  // The message starts with the codes of h, the dot and p, followed by the zeros that fill it.
  EXPECT_TRUE(text.starts_with(
      "{\n  \"message\": [\n    \"104\",\n    \"46\",\n    \"112\",\n    \"0\",\n"));
  EXPECT_TRUE(text.ends_with("\n  ]\n}"));
  const boost::json::object parsed = boost::json::parse(text).as_object();
  Strings keys;
  for (const auto& member : parsed) keys.emplace_back(member.key());
  // Boost keeps members in the order parsed, so comparing the lists checks the order in the file
  // as well as the names.
  EXPECT_EQ(keys, (Strings{"message", "message_length", "modulus", "signature", "period", "nonce_l",
                           "nonce_r", "packed_expiry_time", "packed_ephemeral_pk", "user_rand",
                           "aud_l", "aud_r", "packed_aud_value", "sub_l", "sub_r",
                           "packed_authority_account", "salt", "packed_address"}));
  // The modulus bytes are read with the most significant first, so {1, 0} is 1 * 256 + 0 = 256.
  EXPECT_EQ(parsed.at("modulus"), boost::json::parse(R"(["256"])"));
  EXPECT_EQ(parsed.at("aud_l"), "1");
  EXPECT_EQ(parsed.at("aud_r"), "2");
  EXPECT_EQ(parsed.at("nonce_l"), "3");
  EXPECT_EQ(parsed.at("nonce_r"), "4");
  EXPECT_EQ(parsed.at("sub_l"), "5");
  EXPECT_EQ(parsed.at("sub_r"), "6");
  EXPECT_EQ(parsed.at("message").as_array().size(), 1024u);
}

TEST(WriteJsonFile, Errors) {
  ostrel::testkit::TempDir tmp;
  { std::ofstream(tmp.path() / "file") << "x"; }
  const ProofMetadata m;
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  // A parent that is a regular file, lies below one, or is a dangling link
  // fails at directory creation, naming the parent.
  for (const fs::path& under :
       {tmp.path() / "file" / "sub" / "metadata.json", tmp.path() / "file" / "metadata.json",
        tmp.path() / "dangling" / "metadata.json"}) {
    const auto s1 = ostrel::login::write_json_file(under, m);
    ASSERT_FALSE(s1) << under;
    EXPECT_EQ(s1.error().message(), "failed to create directory: " + under.parent_path().string());
    ASSERT_NE(s1.error().cause(), nullptr);
  }
  // The path is an existing directory, so creating its parent succeeds and the failure comes from
  // the write itself, with the other message.
  const auto s2 = ostrel::login::write_json_file(tmp.path(), m);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "failed to write file: " + tmp.path().string());
  ASSERT_NE(s2.error().cause(), nullptr);
}

TEST(WriteJsonFile, BareFileNameGoesToTheCurrentDirectory) {
  ostrel::testkit::TempDir tmp;
  // A bare name has an empty parent path, which must not be treated as a directory to create. The
  // old directory is restored before the assertions, so a failure does not leave the process in a
  // directory about to be removed.
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  const auto status = ostrel::login::write_json_file("plain.json", ProofMetadata{});
  fs::current_path(before);
  ASSERT_TRUE(status);
  EXPECT_TRUE(read(tmp.path() / "plain.json").starts_with("{\n  \"jwt\": \"\","));
}

TEST_F(CircuitInputTest, MutatedTokensNeverBreakTheBuffers) {
  // Random edits of a valid token: every outcome is an error value or a
  // well-formed input (ASan builds also check every access).
  const auto issued = JwtComponents::defaults().generate_proof_artifacts(key_);
  ASSERT_TRUE(issued);
  const std::string base = issued->metadata.jwt;
  const std::string alphabet = "AQgw_-.=+/ eyJ";
  // The fixed seed gives the same 3000 edits on each run, so a failure can be repeated.
  std::mt19937 rng(99);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string jwt = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the size. Insert and erase allow that, while the replacement has to
      // skip it.
      const std::size_t at = rng() % (jwt.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < jwt.size()) jwt[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          // Up to 599 characters at once, so repeated insertions can push a token past the
          // 1024-byte limit.
          jwt.insert(at, std::string(rng() % 600, 'A'));
          break;
        default:
          jwt.erase(at, rng() % 300);
      }
    }
    const auto art = submit(jwt);
    // A refusal is a fine outcome. The checks below concern accepted tokens: fixed array sizes, a
    // length within the buffer and, for each claim, a left offset below the right one.
    if (!art) continue;
    ++accepted;
    const CircuitInput& in = art->circuit_input;
    ASSERT_EQ(in.message.size(), 1024u);
    ASSERT_EQ(in.packed_aud_value.size(), 5u);
    ASSERT_LE(std::stoul(in.message_length), 1024u);
    ASSERT_LT(std::stoul(in.aud_l), std::stoul(in.aud_r));
    ASSERT_LT(std::stoul(in.nonce_l), std::stoul(in.nonce_r));
    ASSERT_LT(std::stoul(in.sub_l), std::stoul(in.sub_r));
  }
  // If no token were accepted, the checks in the loop would not have run and the test would prove
  // nothing about them.
  EXPECT_GT(accepted, 0);
}

}  // namespace
