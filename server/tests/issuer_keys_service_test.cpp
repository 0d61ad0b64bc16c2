// Black-box: issuer keys from OSTREL_ISSUER_JWKS, the checks a job makes
// before its toolchain runs, and the readiness check, against the running
// binary with fake toolchain programs that record every start. Keys, JWKS and tokens are made with
// the openssl command line.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "ostrel/testing/service.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel::testkit;
using ostrel::login::testkit::openssl_base64url_encode;
namespace json = boost::json;
namespace fs = std::filesystem;

// An RSA key made with `openssl genrsa`, its modulus in hexadecimal.
struct Key {
  fs::path pem;
  std::string modulus_hex;
};

// `e` is the name of a `genrsa` option without its dash: "3" becomes `-3`, for public exponent 3,
// and an empty string leaves openssl's default. The bit count is added last because `genrsa` takes
// it as a positional argument after the options.
Key make_key(const fs::path& dir, const std::string& name, int bits = 2048,
             const std::string& e = "") {
  Key key{dir / (name + ".pem"), {}};
  std::vector<std::string> argv = {"openssl", "genrsa", "-out", key.pem.string()};
  if (!e.empty()) argv.insert(argv.end(), {"-" + e});
  argv.push_back(std::to_string(bits));
  EXPECT_EQ(run_process(argv).exit_code, 0);
  // Restricts the private key to its owner, whatever mode the umask gave the new file.
  fs::permissions(key.pem, fs::perms(0600));
  const ProcessOutput out =
      run_process({"openssl", "rsa", "-in", key.pem.string(), "-noout", "-modulus"});
  EXPECT_EQ(out.exit_code, 0);
  // openssl prints `Modulus=C0FF...` and a newline. Everything after the '=' is kept and the loop
  // below strips the newline, so that the field holds nothing but hex digits for `hex_bytes` and
  // `limbs`.
  key.modulus_hex = out.out.substr(out.out.find('=') + 1);
  while (!key.modulus_hex.empty() && key.modulus_hex.back() == '\n') key.modulus_hex.pop_back();
  return key;
}

// Turns each pair of digits into one byte, so "0A1B" gives the two bytes 0x0A 0x1B. A last
// unpaired digit is dropped, and a pair that starts with no hex digit makes `std::stoi` throw. A
// 2048-bit modulus is 512 digits and gives 256 bytes.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// `n` is the modulus of `key`, while `kty` and `e` are written as given, so a test can describe a
// key wrongly or match an unusual one. The default "AQAB" is base64url for the bytes 01 00 01,
// which is 65537; "Aw" is the single byte 03.
std::string jwk(const Key& key, const std::string& kid, const std::string& kty = "RSA",
                const std::string& e = "AQAB") {
  return R"({"kty":")" + kty + R"(","kid":")" + kid + R"(","alg":"RS256","n":")" +
         openssl_base64url_encode(hex_bytes(key.modulus_hex)) + R"(","e":")" + e + R"("})";
}

// The modulus as the circuit input's 121-bit limbs (BIGNUM shifts and masks).
std::vector<std::string> limbs(const std::string& hex) {
  // `BN_hex2bn` allocates the number because the pointer is null; `BN_free` below releases it.
  BIGNUM* n = nullptr;
  EXPECT_GT(BN_hex2bn(&n, hex.c_str()), 0);
  std::vector<std::string> out;
  BIGNUM* limb = BN_new();
  // Limbs come out lowest first, until nothing is left of the number. For 2048 bits that makes 17:
  // sixteen full limbs cover 16 * 121 = 1936 bits and the last holds the remaining 112. A zero
  // limb in the middle is still emitted, since the loop tests the whole remainder.
  while (!BN_is_zero(n)) {
    BN_copy(limb, n);
    // Keeps the low 121 bits. The top limb is already shorter than that, so its value stays as it
    // is and the call's result does not matter.
    BN_mask_bits(limb, 121);
    char* dec = BN_bn2dec(limb);
    out.emplace_back(dec);
    // `BN_bn2dec` returns a string owned by the caller, which has to go back through OpenSSL's own
    // allocator.
    OPENSSL_free(dec);
    BN_rshift(n, n, 121);
  }
  BN_free(limb);
  BN_free(n);
  return out;
}

// The nonce the login circuit accepts for ephemeral_pk 32 x 0x01, expiry
// 1756186040 and user_rand 7, via `openssl dgst`.
std::string derived_nonce(const fs::path& dir) {
  // The hashed input is 48 bytes: the 32 key bytes, then the expiry and the user_rand as 8-byte
  // big-endian numbers. 1756186040 is 0x68AD45B8, hence the four leading zero bytes. `submit`
  // sends these same three values, so changing one there without changing it here makes every good
  // token fail its nonce check.
  std::string input(32, '\x01');
  input += hex_bytes("0000000068AD45B8");
  input += hex_bytes("0000000000000007");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before openssl opens it; a named stream would need an explicit close. The other file
  // writes here rely on the same rule.
  std::ofstream(dir / "nonce-input", std::ios::binary) << input;
  const ProcessOutput out =
      run_process({"openssl", "dgst", "-sha256", "-binary", "-out", (dir / "nonce-digest").string(),
                   (dir / "nonce-input").string()});
  EXPECT_EQ(out.exit_code, 0);
  return openssl_base64url_encode(read_file(dir / "nonce-digest"));
}

// A token signed with `key` by `openssl dgst -sign`.
std::string sign_token(const fs::path& dir, const Key& key, const std::string& kid,
                       const std::string& nonce, const std::string& aud = "client-1") {
  const std::string header = R"({"alg":"RS256","kid":")" + kid + R"(","typ":"JWT"})";
  // `exp` carries the same number that `submit` sends as expiry_time and that `derived_nonce`
  // hashes. The issuer and subject are fixed, so two tokens can differ in key id, nonce, audience
  // and signing key.
  const std::string payload = R"({"iss":"https://issuer.example","aud":")" + aud +
                              R"(","sub":"user-7","nonce":")" + nonce + R"(","exp":1756186040})";
  const std::string input =
      openssl_base64url_encode(header) + "." + openssl_base64url_encode(payload);
  // The signature covers the encoded header and payload joined by a dot, as JWS defines it. `data`
  // and `sig` have fixed names, so each call overwrites the files of the last one in `dir`; the
  // signature is read back before returning, which lets a test sign many tokens in one directory
  // as long as it does so one after another.
  std::ofstream(dir / "data", std::ios::binary) << input;
  EXPECT_EQ(run_process({"openssl", "dgst", "-sha256", "-sign", key.pem.string(), "-out",
                         (dir / "sig").string(), (dir / "data").string()})
                .exit_code,
            0);
  return input + "." + openssl_base64url_encode(read_file(dir / "sig"));
}

// Keys made once for this test program.
struct Keys {
  // Members are initialised in the order they are declared, so the directory has to come first:
  // the keys and the nonce below write their files into it.
  TempDir dir;
  Key a = make_key(dir.path(), "issuer-a");
  Key b = make_key(dir.path(), "issuer-b");
  Key signing = make_key(dir.path(), "signing");
  std::string nonce = derived_nonce(dir.path());
};
const Keys& keys() {
  // Built on the first call and kept until the program exits, so the slow key generation is done
  // once and the `.pem` paths stay valid for every test that uses them.
  static Keys k;
  return k;
}

// Fake toolchain programs that append their name to `runs` and succeed, and
// artifacts that make compilation unnecessary.
struct Deployment {
  // Declared first because the paths below are derived from it, and destroyed after them. Each
  // test or table case makes its own deployment, so the files it removes or rewrites do not reach
  // the next one.
  TempDir dir;
  fs::path runs = dir.path() / "runs";
  fs::path templates = dir.path() / "templates";
  fs::path jwks = dir.path() / "jwks.json";

  Deployment() {
    const fs::path tools = dir.path() / "tools";
    const fs::path artifacts = dir.path() / "artifacts";
    for (const fs::path& d : {tools, templates, artifacts / "circuits/main/main_js",
                              artifacts / "verifying", artifacts / "proving"})
      fs::create_directories(d);
    std::ofstream(artifacts / "circuits/main/main_js/main.wasm") << "wasm";
    std::ofstream(artifacts / "circuits/main/main_js/generate_witness.js") << "js";
    std::ofstream(artifacts / "verifying/verification_key.json") << "{}";
    std::ofstream(artifacts / "proving/main_0001.zkey") << "zkey";
    std::ofstream(templates / "main.circom") << "pragma circom 2.1.0;\n";
    std::ofstream(templates / "circuit-checks.txt") << "signature\nnonce\n";
    // Writes a shell script that first appends its own name to `runs` as one line and then does
    // `body`. The line is written before the body runs, so a program that fails is counted as
    // well.
    const auto tool = [&](const std::string& name, const std::string& body) {
      const fs::path p = tools / name;
      std::ofstream(p) << "#!/bin/sh\necho " << name << " >> '" << runs.string() << "'\n"
                       << body << "\n";
      fs::permissions(p, fs::perms::owner_all);
    };
    // Fails on purpose: the compiled circuit is already in place, so a job that tried to compile
    // it anyway would not complete.
    tool("circom", "exit 1");
    // The fakes write their results to the paths given as positional arguments: the fourth for the
    // witness here, the third and fourth for the proof and the public values in `rapidsnark`
    // below.
    tool("node", "echo witness > \"$4\"");
    tool("rapidsnark", "echo '{\"pi_a\":[]}' > \"$3\"; echo '[\"1\"]' > \"$4\"");
    tool("rapidsnark-verify", "exit 0");
    // The tools directory stands first in PATH, so the fake `node` and the others win over
    // installed programs of the same name, while the machine's other commands can still be found.
    // Tests copy this map and change the copy.
    env = {{"OSTREL_ARTIFACTS_ROOT", artifacts.string()},
           {"OSTREL_TEMPLATES_ROOT", templates.string()},
           {"OSTREL_ISSUER_JWKS", jwks.string()},
           {"OSTREL_DRY_RUN", "false"},
           {"PATH", tools.string() + ":" + std::getenv("PATH")}};
  }
  void write_jwks(const std::string& text) const { std::ofstream(jwks) << text; }
  // Counts lines, one for each program start. No file means that no program has started yet, which
  // is zero and not an error.
  std::size_t run_count() const {
    if (!fs::exists(runs)) return 0;
    const std::string text = read_file(runs);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EnvChanges env;
};

// Posts a job with the values that `derived_nonce` hashed: 32 key bytes of 1, user_rand 7 and the
// same expiry. The answer must be 200; otherwise a failure is recorded and an empty id returned,
// without parsing the error body for a job id.
std::string submit(Service& svc, const std::string& jwt) {
  std::string pk = "[";
  for (int i = 0; i < 32; ++i) pk += i ? ",1" : "1";
  pk += "]";
  const HttpReply reply =
      svc.post_json("/api/proof/generate", R"({"jwt":")" + jwt + R"(","ephemeral_pk":)" + pk +
                                               R"(,"user_rand":7,"expiry_time":1756186040})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  if (reply.status != 200) return {};
  return std::string(json::parse(reply.body).at("job_id").as_string());
}

// Polls until the job reaches one of its two final phases. 1500 rounds with 20 ms of sleep allow
// about 30 seconds plus the time of the requests. A status other than 200 or running out of rounds
// gives a JSON null, so callers check for null before reading members. The query asks for the
// files that `input_modulus` reads.
json::value wait_final(Service& svc, const std::string& id) {
  for (int i = 0; i < 1500; ++i) {
    const HttpReply reply =
        svc.get("/api/proof/status/" + id + "?include_input=true&include_files=true");
    if (reply.status != 200) return nullptr;
    json::value status = json::parse(reply.body);
    const auto phase = status.at("status").as_string();
    if (phase == "completed" || phase == "failed") return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// `files.input` is a string that itself holds a JSON document, so it is parsed a second time. Its
// modulus is a list of decimal strings and compares directly with the result of `limbs`.
std::vector<std::string> input_modulus(const json::value& status) {
  std::vector<std::string> out;
  const json::value input = json::parse(status.at("result").at("files").at("input").as_string());
  for (const auto& limb : input.at("modulus").as_array())
    out.emplace_back(std::string(limb.as_string()));
  return out;
}

// One service runs every row of the table. Both issuer keys and a signing key are configured, so a
// key id in the set selects that key and any other id falls to the signing key. Good rows must
// show the modulus that was chosen; bad rows must fail with the exact error and leave the count of
// program starts unchanged.
TEST(IssuerKeysService, TheKidSelectsTheModulusAndBadTokensFailBeforeAnyProgramRuns) {
  const Keys& k = keys();
  Deployment d;
  d.write_jwks(R"({"keys":[)" + jwk(k.a, "issuer-a") + "," + jwk(k.b, "issuer-b") + "]}");
  EnvChanges env = d.env;
  env["OSTREL_JWT_SIGNING_KEY_FILE"] = k.signing.pem.string();
  Service svc(env);
  ASSERT_TRUE(svc.serving()) << svc.process().err();

  const json::value layout = json::parse(svc.get("/config/workspace").body);
  EXPECT_EQ(json::serialize(layout.at("issuer_key_ids")), R"(["issuer-a","issuer-b"])");

  TempDir tmp;
  // Starts as a valid token. Its payload is then replaced by that of a token for "client-2", so
  // the header still names issuer-a but the signature belongs to other content.
  std::string forged = sign_token(tmp.path(), k.a, "issuer-a", k.nonce);
  {
    // The payload of a token for another audience, the signature kept.
    const std::string other = sign_token(tmp.path(), k.a, "issuer-a", k.nonce, "client-2");
    // Returns the text between the first and the last dot. For "h.p.s" the dots are at 1 and 3, so
    // it takes 3 - 1 - 1 = 1 character from position 2, which is "p".
    const auto part = [](const std::string& t) {
      return t.substr(t.find('.') + 1, t.rfind('.') - t.find('.') - 1);
    };
    forged.replace(forged.find('.') + 1, part(forged).size(), part(other));
  }
  // The pointers refer to members of the static `Keys`, which outlives the table. In the "unknown
  // kid" row the signing key itself is expected, since that key checks tokens whose id is not in
  // the set.
  const struct {
    std::string name;
    std::string jwt;
    const Key* modulus;  // completes with this modulus; null: fails
    std::string error;
  } cases[] = {
      {"issuer key a", sign_token(tmp.path(), k.a, "issuer-a", k.nonce), &k.a, ""},
      {"issuer key b", sign_token(tmp.path(), k.b, "issuer-b", k.nonce), &k.b, ""},
      {"unknown kid", sign_token(tmp.path(), k.signing, "elsewhere", k.nonce), &k.signing, ""},
      {"signed by b, naming a", sign_token(tmp.path(), k.b, "issuer-a", k.nonce), nullptr,
       "token signature does not verify under key issuer-a"},
      {"forged payload", forged, nullptr, "token signature does not verify under key issuer-a"},
      {"unknown kid, signed by a", sign_token(tmp.path(), k.a, "elsewhere", k.nonce), nullptr,
       "token signature does not verify under the signing key"},
      {"nonce not derived", sign_token(tmp.path(), k.a, "issuer-a", "not-derived"), nullptr,
       "nonce is not derived from ephemeral_pk, expiry_time and user_rand"},
  };
  json::value first_status;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole table, so each row compares against the count taken just before
    // its own job.
    const std::size_t runs_before = d.run_count();
    const std::string id = submit(svc, c.jwt);
    ASSERT_FALSE(id.empty());
    const json::value status = wait_final(svc, id);
    ASSERT_FALSE(status.is_null());
    if (c.modulus != nullptr) {
      EXPECT_EQ(status.at("status"), "completed") << json::serialize(status.at("error"));
      EXPECT_EQ(input_modulus(status), limbs(c.modulus->modulus_hex));
      EXPECT_EQ(d.run_count(), runs_before + 3);  // witness, prover, verifier
      // Keeps the first completed job, the issuer-a row, for the comparison with the script after
      // the loop. That comparison depends on this row staying the first good one.
      if (first_status.is_null()) first_status = status;
    } else {
      EXPECT_EQ(status.at("status"), "failed");
      EXPECT_EQ(status.at("error"), c.error.c_str());
      EXPECT_EQ(d.run_count(), runs_before) << read_file(d.runs);
    }
  }

  // examples/expected-public.mjs computes, from the JWKS key and the login, the
  // public members of the first job's input.json in the circuit's order, and
  // tells one differing input.
  ASSERT_FALSE(first_status.is_null());
  const json::value input =
      json::parse(first_status.at("result").at("files").at("input").as_string());
  const json::value metadata =
      json::parse(first_status.at("result").at("files").at("metadata").as_string());
  // Flattens the members into one list in the order named below. An array contributes its elements
  // one by one and a single value contributes itself.
  json::array publics;
  for (const char* member : {"modulus", "packed_expiry_time", "packed_ephemeral_pk",
                             "packed_aud_value", "packed_authority_account", "packed_address"}) {
    const json::value& v = input.at(member);
    if (v.is_array()) {
      for (const auto& e : v.as_array()) publics.push_back(e);
    } else {
      publics.push_back(v);
    }
  }
  // The modulus takes 17 of the 28 places, as `limbs` shows, which leaves 11 for the other five
  // members together.
  ASSERT_EQ(publics.size(), 28u);
  std::ofstream(tmp.path() / "public.json") << json::serialize(publics);
  std::string epk_hex;
  for (int i = 0; i < 32; ++i) epk_hex += "01";
  const auto expected_public = [&](const std::string& aud, const std::string& kid) {
    // No environment is passed here, so `node` is looked up without the deployment's PATH: this
    // has to be a real Node.js, not the fake one that just writes a witness. The address comes
    // from the job's own metadata, while the key, audience, ephemeral key and expiry are given
    // independently of it.
    return run_process({"node", std::string(OSTREL_SOURCE_DIR) + "/examples/expected-public.mjs",
                        "--key", d.jwks.string(), "--kid", kid, "--aud", aud, "--ephemeral-pk",
                        epk_hex, "--expiry", "1756186040", "--authority-account",
                        std::string(64, 'f'), "--address",
                        std::string(metadata.at("derived_address_hex").as_string()), "--public",
                        (tmp.path() / "public.json").string()});
  };
  const ProcessOutput agrees = expected_public("client-1", "issuer-a");
  EXPECT_EQ(agrees.exit_code, 0) << agrees.out << agrees.err;
  // The same public values are checked against one changed input at a time. The script must exit
  // with 1 and name the first place that differs: the audience here, and the lowest modulus limb
  // when issuer-b's key is used.
  const ProcessOutput other_aud = expected_public("client-2", "issuer-a");
  EXPECT_EQ(other_aud.exit_code, 1) << other_aud.out << other_aud.err;
  EXPECT_NE(other_aud.err.find("(packed_aud_value[0])"), std::string::npos) << other_aud.err;
  const ProcessOutput other_key = expected_public("client-1", "issuer-b");
  EXPECT_EQ(other_key.exit_code, 1) << other_key.out << other_key.err;
  EXPECT_NE(other_key.err.find("(modulus[0])"), std::string::npos) << other_key.err;
}

// The deployment's environment is used unchanged, so no signing key is configured. The set holds
// issuer-b alone, which makes a token naming issuer-a one of an unknown key id.
TEST(IssuerKeysService, IssuerTokensProveWithoutASigningKey) {
  const Keys& k = keys();
  Deployment d;
  d.write_jwks(R"({"keys":[)" + jwk(k.b, "issuer-b") + "]}");
  Service svc(d.env);
  ASSERT_TRUE(svc.serving()) << svc.process().err();
  TempDir tmp;
  const json::value done =
      wait_final(svc, submit(svc, sign_token(tmp.path(), k.b, "issuer-b", k.nonce)));
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done.at("status"), "completed") << json::serialize(done.at("error"));
  EXPECT_EQ(input_modulus(done), limbs(k.b.modulus_hex));
  // Issuance and tokens of no issuer key answer as without any key.
  const HttpReply issued = svc.post_json("/api/jwt/generate", R"({"nonce":"n"})");
  EXPECT_NE(issued.status, 200);
  EXPECT_NE(issued.body.find("token-signing key is not configured"), std::string::npos)
      << issued.body;
  // The request is built by hand because `submit` expects a 200. The array is left open here; the
  // text that follows `pk` in the body begins with the closing bracket.
  std::string pk = "[";
  for (int i = 0; i < 32; ++i) pk += i ? ",1" : "1";
  const HttpReply other = svc.post_json(
      "/api/proof/generate", R"({"jwt":")" + sign_token(tmp.path(), k.a, "issuer-a", k.nonce) +
                                 R"(","ephemeral_pk":)" + pk +
                                 R"(],"user_rand":7,"expiry_time":1756186040})");
  // Both requests need the missing signing key, one to issue a token and the other to check one,
  // so they must be refused with the same status and the same message.
  EXPECT_EQ(other.status, issued.status) << other.body;
  EXPECT_NE(other.body.find("token-signing key is not configured"), std::string::npos)
      << other.body;
}

// Dry-run jobs are checked as real ones would be; the rest stays placeholders.
TEST(IssuerKeysService, DryRunJobsAreCheckedToo) {
  const Keys& k = keys();
  Deployment d;
  d.write_jwks(R"({"keys":[)" + jwk(k.a, "issuer-a") + "]}");
  EnvChanges env = d.env;
  env["OSTREL_DRY_RUN"] = "true";
  Service svc(env);
  ASSERT_TRUE(svc.serving()) << svc.process().err();
  TempDir tmp;
  const json::value good =
      wait_final(svc, submit(svc, sign_token(tmp.path(), k.a, "issuer-a", k.nonce)));
  ASSERT_FALSE(good.is_null());
  EXPECT_EQ(good.at("status"), "completed") << json::serialize(good.at("error"));
  // The placeholder shows that the job took the dry-run path, where the fake prover would have
  // written `["1"]`.
  EXPECT_EQ(good.at("result").at("files").at("public"), R"(["dry"])");
  // The signature is good and the nonce is not, so this job can fail on the nonce check alone.
  const json::value bad =
      wait_final(svc, submit(svc, sign_token(tmp.path(), k.a, "issuer-a", "my-nonce")));
  ASSERT_FALSE(bad.is_null());
  EXPECT_EQ(bad.at("status"), "failed");
  EXPECT_EQ(bad.at("error"), "nonce is not derived from ephemeral_pk, expiry_time and user_rand");
  // Covers both jobs: the completed one started no program either.
  EXPECT_EQ(d.run_count(), 0u);
}

// Each bad document must make the server exit with 1 and print the path of the file and the exact
// cause. The first document puts a good key ahead of the bad one, so a single bad entry is enough
// to refuse the whole set.
TEST(IssuerKeysService, ABadKeySetStopsStartUpNamingTheKeyAndTheFault) {
  const Keys& k = keys();
  TempDir tmp;
  const Key small = make_key(tmp.path(), "small", 1024);
  // The key really has exponent 3, and its entry says so with "Aw", so the document is consistent
  // and the exponent itself is what gets refused.
  const Key e3 = make_key(tmp.path(), "e3", 2048, "3");
  const struct {
    std::string jwks;
    std::string cause;
  } cases[] = {
      {R"({"keys":[)" + jwk(k.a, "good") + "," + jwk(k.a, "ec-1", "EC") + "]}",
       R"(key "ec-1": "kty" must be "RSA", found "EC")"},
      {R"({"keys":[)" + jwk(small, "short") + "]}",
       R"(key "short": modulus "n" must be 2048 bits, found 1024)"},
      {R"({"keys":[)" + jwk(e3, "e-three", "RSA", "Aw") + "]}",
       R"(key "e-three": exponent "e" must be 65537 ("AQAB"), found 0x03)"},
      {R"({"keys":[)", "not a JSON document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    Deployment d;
    d.write_jwks(c.jwks);
    EnvChanges env = d.env;
    // The binary is run directly because it is expected to exit, not to serve. A free port and a
    // workspace inside the temporary directory keep the run apart from anything else on the
    // machine.
    env["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(free_port());
    env["OSTREL_WORKSPACE_ROOT"] = (d.dir.path() / "ws").string();
    env["OSTREL_JWT_SIGNING_KEY_FILE"] = k.signing.pem.string();
    const ProcessOutput out = run_process({OSTREL_SERVER_BIN}, env, std::chrono::seconds(20));
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.err.find("Error: invalid issuer key set: " + d.jwks.string()), std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find(c.cause), std::string::npos) << out.err;
  }
}

// GET /ready: 200 when everything a job needs is in place; otherwise 503
// with the reason, one deployment fault at a time.
TEST(Readiness, AnswersReadyOnlyWhenJobsCanRunAndNamesWhatIsMissing) {
  // Each row starts from a complete deployment and `change` takes away or replaces what the row is
  // about. An empty `reason` means the service must still be ready, as with issuer keys alone or a
  // dry run without artifacts.
  const Keys& k = keys();
  const struct {
    std::string name;
    std::function<void(Deployment&, EnvChanges&)> change;
    std::string reason;  // empty: ready
  } cases[] = {
      {"complete", [](Deployment&, EnvChanges&) {}, ""},
      {"issuer keys only",
       [&](Deployment& d, EnvChanges& env) {
         d.write_jwks(R"({"keys":[)" + jwk(k.a, "issuer-a") + "]}");
         env["OSTREL_JWT_SIGNING_KEY_FILE"] = std::nullopt;
       },
       ""},
      {"dry run without artifacts",
       [](Deployment& d, EnvChanges& env) {
         fs::remove_all(d.dir.path() / "artifacts");
         env["OSTREL_DRY_RUN"] = "true";
       },
       ""},
      {"no key",
       [](Deployment&, EnvChanges& env) {
         // Both sources of keys have to go: the "issuer keys only" row shows that the set is
         // enough without a signing key.
         env["OSTREL_JWT_SIGNING_KEY_FILE"] = std::nullopt;
         env["OSTREL_ISSUER_JWKS"] = std::nullopt;
       },
       "no key to prove tokens under: set OSTREL_JWT_SIGNING_KEY_FILE or OSTREL_ISSUER_JWKS"},
      {"workspace not writable",
       [](Deployment& d, EnvChanges& env) {
         // A regular file stands where a parent directory would be needed, so the workspace cannot
         // be created. Unlike permission bits, this also stops a test that runs as root.
         std::ofstream(d.dir.path() / "a-file") << "x";
         env["OSTREL_WORKSPACE_ROOT"] = (d.dir.path() / "a-file" / "ws").string();
       },
       "workspace root is not writable: "},
      {"no proving key",
       [](Deployment& d, EnvChanges&) {
         fs::remove(d.dir.path() / "artifacts/proving/main_0001.zkey");
       },
       "missing proving key "},
      {"no verification key",
       [](Deployment& d, EnvChanges&) {
         fs::remove(d.dir.path() / "artifacts/verifying/verification_key.json");
       },
       "missing verification_key.json; run setup or place the file at "},
      {"not compiled, no source",
       [](Deployment& d, EnvChanges&) {
         // This row and the next remove the compiled circuit together with one of the two things
         // needed to build it again, here the source and there the compiler. Both must give the
         // same kind of reason.
         fs::remove_all(d.dir.path() / "artifacts/circuits");
         fs::remove(d.templates / "main.circom");
       },
       "the circuit is not compiled ("},
      {"not compiled, no compiler",
       [](Deployment& d, EnvChanges&) {
         fs::remove_all(d.dir.path() / "artifacts/circuits");
         fs::remove(d.dir.path() / "tools/circom");
       },
       "the circuit is not compiled ("},
      {"no prover",
       [](Deployment& d, EnvChanges&) { fs::remove(d.dir.path() / "tools/rapidsnark"); },
       "command `rapidsnark` not found; ensure it is in PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    d.write_jwks(R"({"keys":[)" + jwk(k.b, "issuer-b") + "]}");
    EnvChanges env = d.env;
    env["OSTREL_JWT_SIGNING_KEY_FILE"] = k.signing.pem.string();
    // Only the fake programs: the reasons must not depend on this machine's tools.
    env["PATH"] = (d.dir.path() / "tools").string();
    // Runs after the defaults are set, so a row can override the key set, the signing key or the
    // workspace. It has to come before the service starts, which receives `env` as it is then.
    c.change(d, env);
    Service svc(env);
    // The server must come up in every row, also when jobs cannot run; what is lacking is told by
    // `/ready` and does not stop start-up.
    ASSERT_TRUE(svc.serving()) << svc.process().err();
    const HttpReply reply = svc.get("/ready");
    const json::value body = json::parse(reply.body);
    if (c.reason.empty()) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(reply.body, R"({"success":true,"status":"ready"})");
    } else {
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_EQ(body.at("success"), false);
      // Exactly one reason proves that one missing piece is not reported twice or blamed on
      // others. It is an ASSERT because the next line reads element 0.
      ASSERT_EQ(body.at("reasons").as_array().size(), 1u) << reply.body;
      const std::string reason(body.at("reasons").at(0).as_string());
      // Compares the beginning, since several reasons go on with a path in this row's temporary
      // directory.
      EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
      EXPECT_EQ(body.at("error"), reason.c_str());
    }
    // Liveness is unaffected.
    EXPECT_EQ(svc.get("/health").status, 200);
  }
}

// --- OSTREL_ISSUER_JWKS as an https:// URL -------------------------------

// A test CA and server certificates made with the openssl command line.
struct TestCa {
  // Has to be declared first, because the two paths below are made from it. The key and
  // certificate files live as long as the CA object.
  TempDir dir;
  fs::path cert = dir.path() / "ca.pem";
  fs::path key = dir.path() / "ca.key";
  TestCa() {
    // `-nodes` leaves the private key unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const ProcessOutput out = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048",
                                           "-nodes", "-keyout", key.string(), "-out", cert.string(),
                                           "-days", "1", "-subj", "/CN=ostrel test CA"});
    EXPECT_EQ(out.exit_code, 0) << "openssl is needed for this test: " << out.err;
  }
  // A certificate for the DNS name `host`, signed by this CA; the key and
  // certificate paths.
  std::pair<fs::path, fs::path> issue(const std::string& host) const {
    // The files are named after the host. Issuing again for the same host replaces them, so a
    // server should have read its certificate before the next call for that name.
    const fs::path key_file = dir.path() / (host + ".key");
    const fs::path csr = dir.path() / (host + ".csr");
    const fs::path cert_file = dir.path() / (host + ".pem");
    const fs::path ext = dir.path() / (host + ".ext");
    std::ofstream(ext) << "subjectAltName=DNS:" << host << "\nbasicConstraints=CA:FALSE\n";
    EXPECT_EQ(run_process({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           key_file.string(), "-out", csr.string(), "-subj", "/CN=" + host})
                  .exit_code,
              0);
    // `-CAcreateserial` makes the CA's serial number file if there is none yet, so the first
    // certificate needs no preparation.
    const ProcessOutput signed_cert =
        run_process({"openssl", "x509", "-req", "-in", csr.string(), "-CA", cert.string(), "-CAkey",
                     key.string(), "-CAcreateserial", "-out", cert_file.string(), "-days", "1",
                     "-extfile", ext.string()});
    EXPECT_EQ(signed_cert.exit_code, 0) << signed_cert.err;
    return {key_file, cert_file};
  }
};

// Python's HTTPS file server on 127.0.0.1 (a free port), serving `root`.
class HttpsServer {
 public:
  // Starts the script and learns the port from its output. With `-c`, `sys.argv[1]` is the served
  // directory, `[2]` the key and `[3]` the certificate; `load_cert_chain` wants the certificate
  // first, hence the swapped order. The script asks for port 0, so the system picks a free one,
  // and prints it once the socket is listening. A failed start is recorded and leaves the port at
  // 0.
  HttpsServer(const fs::path& root, const std::pair<fs::path, fs::path>& key_and_cert) {
    static constexpr const char* kScript = R"(
import http.server, os, ssl, sys
os.chdir(sys.argv[1])
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";
    if (!fs::exists("/usr/bin/python3")) {
      // A constructor cannot use the ASSERT macros, so the failure is added by hand and the caller
      // stops the test by checking `port()`.
      ADD_FAILURE() << "/usr/bin/python3 is needed for this test";
      return;
    }
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kScript, root.string(),
                                 key_and_cert.first.string(), key_and_cert.second.string()},
        EnvChanges{});
    // Waits for the end of the line and not for the word "port", so that the whole number has
    // arrived before it is parsed.
    if (!proc_->wait_for_output("\n", std::chrono::seconds(10))) {
      ADD_FAILURE() << "the HTTPS server did not start: " << proc_->err();
      return;
    }
    // For "port 43211" the space is at 4, so parsing begins at position 5 and ends at the newline.
    port_ = std::stoi(proc_->out().substr(proc_->out().find(' ') + 1));
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  std::unique_ptr<BackgroundProcess> proc_;
  // Stays 0 when the server did not start; tests assert that it is not 0 before building a URL.
  int port_ = 0;
};

// Asks the running service which key ids it uses at this moment. The refresh test calls it
// repeatedly to see whether a new set has been taken over.
json::value key_ids(Service& svc) {
  const HttpReply reply = svc.get("/config/workspace");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return json::parse(reply.body).at("issuer_key_ids");
}

// A verified server's keys load; every other server, scheme or document
// stops start-up naming the URL and why.
TEST(IssuerKeysUrl, OnlyAVerifiedServerWithAGoodKeySetIsUsed) {
  // Every row gets its own deployment, web root and HTTPS server, and differs from the good row in
  // the certificate, the URL or the document. The service is told of `ca` alone, so a certificate
  // from `other_ca` has an unknown issuer.
  const Keys& k = keys();
  const TestCa ca;
  const TestCa other_ca;
  const struct {
    std::string name;
    std::string cert_host;  // the served certificate's name
    bool other_ca;          // signed by a CA the service is not told of
    std::string url_host;
    std::string path;
    std::string scheme;
    std::vector<std::string> errors;  // empty: starts and loads the keys
  } cases[] = {
      {"good", "localhost", false, "localhost", "/jwks.json", "https", {}},
      {"wrong host name",
       "issuer.test",
       false,
       "localhost",
       "/jwks.json",
       "https",
       {"failed to fetch issuer key set: ", "hostname mismatch"}},
      {"address not in the certificate",
       "localhost",
       false,
       "127.0.0.1",
       "/jwks.json",
       "https",
       {"failed to fetch issuer key set: ", "IP address mismatch"}},
      {"unknown CA",
       "localhost",
       true,
       "localhost",
       "/jwks.json",
       "https",
       {"failed to fetch issuer key set: ", "unable to get local issuer certificate"}},
      {"not found",
       "localhost",
       false,
       "localhost",
       "/none.json",
       "https",
       {"failed to fetch issuer key set: ", "the server answered HTTP 404"}},
      {"bad document",
       "localhost",
       false,
       "localhost",
       "/empty.json",
       "https",
       {"invalid issuer key set: ", "the key set holds no keys"}},
      {"larger than 1 MiB",
       "localhost",
       false,
       "localhost",
       "/large.json",
       "https",
       {"failed to fetch issuer key set: ", "the answer is larger than 1 MiB"}},
      {"plain http",
       "localhost",
       false,
       "localhost",
       "/jwks.json",
       "http",
       {"OSTREL_ISSUER_JWKS must name a file or an https:// URL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deployment d;
    const fs::path root = d.dir.path() / "www";
    fs::create_directories(root);
    std::ofstream(root / "jwks.json") << R"({"keys":[)" + jwk(k.a, "issuer-a") + "]}";
    std::ofstream(root / "empty.json") << R"({"keys":[]})";
    // The document is valid JSON with a good key, padded with 1 MiB of spaces before the closing
    // brace. Nothing but its size can be the reason for refusing it.
    std::ofstream(root / "large.json")
        << R"({"keys":[)" + jwk(k.a, "issuer-a") + "]" + std::string(1024 * 1024, ' ') + "}";
    HttpsServer server(root, (c.other_ca ? other_ca : ca).issue(c.cert_host));
    ASSERT_NE(server.port(), 0);
    const std::string url =
        c.scheme + "://" + c.url_host + ":" + std::to_string(server.port()) + c.path;
    EnvChanges env = d.env;
    env["OSTREL_ISSUER_JWKS"] = url;
    if (c.scheme == "https") env["OSTREL_ISSUER_JWKS_CA_FILE"] = ca.cert.string();
    // The good row needs a service that keeps running and can be asked for its keys. In the
    // remaining rows the binary is expected to exit by itself, so it is run to its end below.
    if (c.errors.empty()) {
      Service svc(env);
      ASSERT_TRUE(svc.serving()) << svc.process().err();
      EXPECT_EQ(json::serialize(key_ids(svc)), R"(["issuer-a"])");
      continue;
    }
    env["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(free_port());
    env["OSTREL_WORKSPACE_ROOT"] = (d.dir.path() / "ws").string();
    const ProcessOutput out = run_process({OSTREL_SERVER_BIN}, env, std::chrono::seconds(30));
    EXPECT_EQ(out.exit_code, 1) << out.err;
    for (const std::string& error : c.errors) {
      EXPECT_NE(out.err.find(error), std::string::npos) << out.err;
    }
    // The plain http row is left out because its message names the setting and the accepted forms,
    // and the URL is not required in it.
    if (c.scheme == "https") {
      EXPECT_NE(out.err.find(url), std::string::npos) << out.err;
    }
  }
}

// A token naming a key id the set lacks makes the service fetch the set again,
// at most once a minute; the schedule refreshes too, and a failed refresh
// keeps the keys in use.
TEST(IssuerKeysUrl, RefreshesOnAnUnknownKidAndOnScheduleKeepingKeysOnFailure) {
  // Two services run one after the other against the same HTTPS server. The first, with the
  // default schedule, shows the fetch caused by an unknown key id and its limit; the second
  // refreshes every second and shows that a set is replaced and that a bad one is not taken over.
  const Keys& k = keys();
  const TestCa ca;
  Deployment d;
  const fs::path root = d.dir.path() / "www";
  fs::create_directories(root);
  const auto serve = [&](const std::string& text) {
    // Replaced in one step, so that a fetch never reads half a document.
    std::ofstream(root / "next.json") << text;
    fs::rename(root / "next.json", root / "jwks.json");
  };
  serve(R"({"keys":[)" + jwk(k.a, "issuer-a") + "]}");
  HttpsServer server(root, ca.issue("localhost"));
  ASSERT_NE(server.port(), 0);
  EnvChanges env = d.env;
  env["OSTREL_ISSUER_JWKS"] = "https://localhost:" + std::to_string(server.port()) + "/jwks.json";
  env["OSTREL_ISSUER_JWKS_CA_FILE"] = ca.cert.string();
  // The toolchain plays no part here, and dry-run jobs still have their tokens checked and their
  // input written, so the modulus can be compared.
  env["OSTREL_DRY_RUN"] = "true";
  {
    Service svc(env);
    ASSERT_TRUE(svc.serving()) << svc.process().err();
    EXPECT_EQ(json::serialize(key_ids(svc)), R"(["issuer-a"])");
    TempDir tmp;
    // The issuer adds key b; a token signed by it is proved under it at once.
    serve(R"({"keys":[)" + jwk(k.a, "issuer-a") + "," + jwk(k.b, "issuer-b") + "]}");
    // The service started with issuer-a alone, so completing this job under issuer-b's modulus
    // requires the set to have been fetched again. It also uses up the one fetch allowed for the
    // next minute.
    const json::value done =
        wait_final(svc, submit(svc, sign_token(tmp.path(), k.b, "issuer-b", k.nonce)));
    ASSERT_FALSE(done.is_null());
    EXPECT_EQ(done.at("status"), "completed") << json::serialize(done.at("error"));
    EXPECT_EQ(input_modulus(done), limbs(k.b.modulus_hex));
    EXPECT_EQ(json::serialize(key_ids(svc)), R"(["issuer-a","issuer-b"])");
    // A second unknown key id within the minute fetches nothing: no signing
    // key, so the token is refused, and the set is unchanged.
    serve(R"({"keys":[)" + jwk(k.a, "issuer-a") + "," + jwk(k.b, "issuer-b") + "," +
          jwk(k.signing, "issuer-c") + "]}");
    // Built by hand, since `submit` expects a 200 and this token must be refused. The closing
    // bracket of the array again comes from the text after `pk`.
    std::string pk = "[";
    for (int i = 0; i < 32; ++i) pk += i ? ",1" : "1";
    const HttpReply refused = svc.post_json(
        "/api/proof/generate",
        R"({"jwt":")" + sign_token(tmp.path(), k.signing, "issuer-c", k.nonce) +
            R"(","ephemeral_pk":)" + pk + R"(],"user_rand":7,"expiry_time":1756186040})");
    EXPECT_NE(refused.status, 200) << refused.body;
    EXPECT_NE(refused.body.find("token-signing key is not configured"), std::string::npos)
        << refused.body;
    // The server already offers issuer-c, so its absence here shows that no second fetch took
    // place.
    EXPECT_EQ(json::serialize(key_ids(svc)), R"(["issuer-a","issuer-b"])");
  }
  // Every second on schedule: a new set replaces the old one; a bad one or
  // an unreachable server leaves it in place with a warning.
  env["OSTREL_ISSUER_JWKS_REFRESH_SECS"] = "1";
  // Goes back to issuer-a before the second service starts. Its first set then differs from the
  // one served next, and the ids must become issuer-b alone, which shows that a refresh replaces
  // the set and does not add to it.
  serve(R"({"keys":[)" + jwk(k.a, "issuer-a") + "]}");
  Service svc(env);
  ASSERT_TRUE(svc.serving()) << svc.process().err();
  serve(R"({"keys":[)" + jwk(k.b, "issuer-b") + "]}");
  std::string ids;
  // Allows 100 waits of 50 ms, about 5 seconds or several refresh periods, and stops as soon as
  // the new id shows up.
  for (int i = 0; i < 100 && ids != R"(["issuer-b"])"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ids = json::serialize(key_ids(svc));
  }
  EXPECT_EQ(ids, R"(["issuer-b"])");
  // Cut off in the middle of the array, so the fetch itself succeeds and the parsing fails.
  serve(R"({"keys":[)");
  // Collects both output streams afresh on each call, because the service goes on writing while
  // the loop below waits for the warning.
  const auto logs = [&] {
    return svc.process().out() + svc.process().err();
  };
  for (int i = 0; i < 100 && logs().find("issuer key refresh failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(logs().find("issuer key refresh failed; keeping the current keys"), std::string::npos)
      << logs();
  EXPECT_NE(logs().find("not a JSON document"), std::string::npos) << logs();
  // Read after the warning has appeared, so at least one refresh has failed by now and issuer-b
  // must still be in use.
  EXPECT_EQ(json::serialize(key_ids(svc)), R"(["issuer-b"])");
}

}  // namespace
