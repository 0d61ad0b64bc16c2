// Black-box tests of the HTTP API against the running binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "ostrel/core/text.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
namespace json = boost::json;
namespace fs = std::filesystem;

// A 2048-bit signing key made once for this test program with OpenSSL.
struct KeyFixture {
  // Declared before the two paths because members are initialised in declaration order and both
  // initialisers call dir.path(). It also owns the directory, so the key files can be used for as
  // long as the fixture lives.
  TempDir dir;
  fs::path key, pub;
  // EXPECT is used because the ASSERT macros return from the enclosing function, which a
  // constructor does not allow. If openssl fails here the failure is recorded and construction
  // goes on.
  KeyFixture() : key(dir.path() / "signing.pem"), pub(dir.path() / "signing.pub.pem") {
    EXPECT_EQ(run_process({"openssl", "genrsa", "-out", key.string(), "2048"}).exit_code, 0);
    // The service refuses a key file that group or others can access, so the mode must be
    // owner-only before a test starts a server with this key. KeyFileOpenToOthersStopsStartUp
    // checks that refusal.
    fs::permissions(key, fs::perms(0600));
    // The public half is derived from the same private key. openssl_verifies passes it to openssl,
    // so a token verifies there only if the service signed with the key that with_key configured.
    EXPECT_EQ(run_process({"openssl", "rsa", "-in", key.string(), "-pubout", "-out", pub.string()})
                  .exit_code,
              0);
  }
};
// The static local is built on the first call and then shared by the tests of this process, so the
// slow RSA generation runs once. Tests get a const reference and must copy the file before
// changing it, since a changed mode would affect later tests.
const KeyFixture& signing_key() {
  static KeyFixture fixture;
  return fixture;
}

// Takes the environment by value, so callers can pass a temporary with their own settings. The key
// path is written last and replaces an entry of that name. A plain Service without this helper
// runs with no signing key from the test.
EnvChanges with_key(EnvChanges env = {}) {
  env["OSTREL_JWT_SIGNING_KEY_FILE"] = signing_key().key.string();
  return env;
}

// json::parse throws on text that is not JSON, so a plain-text refusal passed here ends the test
// with an exception. Tests that expect such refusals compare r.body directly.
json::value body_of(const HttpReply& r) {
  return json::parse(r.body);
}
// A string gives its bare characters, anything else its JSON text: "abc" becomes abc without
// quotes, while null becomes the word null. This lets a test compare with a std::string and still
// print something useful when the type is wrong.
std::string text(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// Builds a JSON array of n equal integers as text: pk_json(3, 7) gives [7,7,7] and n = 0 gives [].
// Nothing checks the length or the value, so tests also use it for wrong lengths such as 33 and
// for the out-of-range value 256.
std::string pk_json(int n, int value = 1) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Checks an RS256 token with OpenSSL against the service's public key.
bool openssl_verifies(const std::string& token) {
  const auto first = token.find('.');
  // The signature follows the last dot, and the signed data is everything before it, header and
  // payload with the dot between them. The split must be exact, because one byte more or less in
  // the data makes verification fail.
  const auto second = token.rfind('.');
  // openssl expects the raw signature bytes, so the text form is decoded first. A signature that
  // does not decode counts as not verified.
  const auto sig = ostrel::login::decode_base64(token.substr(second + 1));
  if (!sig) return false;
  TempDir tmp;
  { std::ofstream(tmp.path() / "data", std::ios::binary) << token.substr(0, second); }
  {
    // The enclosing block destroys the stream, which flushes and closes the file before openssl is
    // started to read it. The same holds for the data file above.
    std::ofstream out(tmp.path() / "sig", std::ios::binary);
    out.write(reinterpret_cast<const char*>(sig->data()),
              static_cast<std::streamsize>(sig->size()));
  }
  (void)first;
  // openssl dgst reports its verdict through the exit code, 0 for a matching signature. Any other
  // failure, such as an unreadable file, therefore gives false too.
  return run_process({"openssl", "dgst", "-sha256", "-verify", signing_key().pub.string(),
                      "-signature", (tmp.path() / "sig").string(), (tmp.path() / "data").string()})
             .exit_code == 0;
}

// Polls the status route until the job has completed or failed and returns that last reply. The
// query is sent on each poll, so the returned value already holds the optional parts it asks for.
// It sends no Authorization header and expects a status member in each reply, as at() throws
// without one.
json::value wait_for_final(Service& svc, const std::string& id, const std::string& query = "") {
  // 500 rounds with a 20 ms pause give a job at least 10 seconds, plus the time of the requests
  // themselves.
  for (int i = 0; i < 500; ++i) {
    const json::value status = body_of(svc.get("/api/proof/status/" + id + query));
    const auto phase = status.at("status").as_string();
    if (phase == "completed" || phase == "failed") return status;
    std::this_thread::sleep_for(20ms);
  }
  // A timeout is reported as JSON null rather than as a test failure. Callers therefore assert
  // is_object() before they read members.
  return nullptr;
}

// Token issuance -----------------------------------------------------------

TEST(JwtEndpoint, NonceForms) {
  Service svc(with_key());
  ASSERT_TRUE(svc.serving()) << svc.process().out() << svc.process().err();
  // The first two cases show that an absent and a null sub_id are treated alike. The last one
  // sends a nonce together with all component fields: the nonce decides the mode, and the loop
  // checks that the email is left out of the answer.
  const struct {
    std::string body;
    std::string sub;  // empty: random 64 digits
  } cases[] = {{R"({"nonce":"abc"})", ""},
               {R"({"nonce":"abc","sub_id":null})", ""},
               {R"({"nonce":"abc","sub_id":"42"})", "42"},
               {R"({"nonce":"abc","email":"a@b.c","ephemeral_pk":)" + pk_json(32) +
                    R"(,"user_rand":1,"expiry_time":2})",
                ""}};
  for (const auto& c : cases) {
    const HttpReply reply = svc.post_json("/api/jwt/generate", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << reply.body;
    const json::value body = body_of(reply);
    EXPECT_EQ(body.at("success"), true);
    const json::object& data = body.at("jwt_data").as_object();
    EXPECT_EQ(data.at("mode"), "nonce_based");
    EXPECT_EQ(data.at("nonce"), "abc");
    EXPECT_FALSE(data.contains("email")) << c.body;
    const std::string sub(data.at("sub_id").as_string());
    // A generated subject differs from run to run, so its form is checked instead of its value: 64
    // characters with no character outside 0 to 9.
    if (c.sub.empty()) {
      EXPECT_EQ(sub.size(), 64u);
      EXPECT_EQ(sub.find_first_not_of("0123456789"), std::string::npos);
    } else {
      EXPECT_EQ(sub, c.sub);
    }
    EXPECT_TRUE(openssl_verifies(std::string(data.at("jwt").as_string()))) << c.body;
  }
}

TEST(JwtEndpoint, ComponentFormsAndConversions) {
  Service svc(with_key());
  ASSERT_TRUE(svc.serving());
  // The nonce is the number 5, not a string, so the body does not count as the nonce form and is
  // handled by its component fields. user_rand is sent as an integer and expiry_time as bytes,
  // which covers both accepted notations in one request.
  const HttpReply reply =
      svc.post_json("/api/jwt/generate",
                    R"({"nonce":5,"email":"user@example.org","ephemeral_pk":)" + pk_json(32) +
                        R"(,"user_rand":4919,"expiry_time":[0,0,0,0,104,173,69,184]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json::value body = body_of(reply);
  const json::object& data = body.at("jwt_data").as_object();
  // Boost.JSON keeps the members of a parsed object in the order of the text, so comparing the key
  // list checks the order in the answer as well as the set of names.
  std::vector<std::string> keys;
  for (const auto& m : data) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jwt", "email", "sub_id", "nonce", "ephemeral_pk",
                                            "user_rand", "expiry_time", "mode"}));
  EXPECT_EQ(data.at("mode"), "component_based");
  EXPECT_EQ(data.at("email"), "user@example.org");
  // The integer comes back as eight bytes, most significant first: 4919 is 19 * 256 + 55, hence 19
  // and 55 at the end after six zeros.
  EXPECT_EQ(json::serialize(data.at("user_rand")), "[0,0,0,0,0,0,19,55]");
  EXPECT_EQ(json::serialize(data.at("expiry_time")), "[0,0,0,0,104,173,69,184]");
  EXPECT_TRUE(openssl_verifies(std::string(data.at("jwt").as_string())));

  // These bodies have a recognised form but unusable values, and the whole answer is compared. The
  // third case has two wrong lengths and shows that ephemeral_pk is reported before user_rand. The
  // fourth has the right length but holds 256, one above the largest byte. A blank nonce is
  // answered with 500, unlike the 400 of the field errors.
  const struct {
    std::string body;
    int status;
    std::string text;
  } errors[] = {
      {R"({"email":"e","ephemeral_pk":)" + pk_json(33) + R"(,"user_rand":1,"expiry_time":2})", 400,
       R"({"success":false,"error":"Field `ephemeral_pk` length must be 32, got 33"})"},
      {R"({"email":"e","ephemeral_pk":)" + pk_json(32) + R"(,"user_rand":[1,2,3],"expiry_time":2})",
       400, R"({"success":false,"error":"Field `user_rand` length must be 8, got 3"})"},
      {R"({"email":"e","ephemeral_pk":)" + pk_json(33) + R"(,"user_rand":[1,2,3],"expiry_time":2})",
       400, R"({"success":false,"error":"Field `ephemeral_pk` length must be 32, got 33"})"},
      {R"({"email":"e","ephemeral_pk":)" + pk_json(32, 256) + R"(,"user_rand":1,"expiry_time":2})",
       400,
       R"({"success":false,"error":"Field `ephemeral_pk` must contain integers between 0 and 255"})"},
      {R"({"nonce":"   "})", 500, R"({"success":false,"error":"nonce must not be empty"})"},
  };
  for (const auto& e : errors) {
    const HttpReply r = svc.post_json("/api/jwt/generate", e.body);
    EXPECT_EQ(r.status, e.status) << e.body;
    EXPECT_EQ(r.body, e.text) << e.body;
  }
  // None of these bodies fits the nonce form or the component form. A null nonce does not count as
  // a nonce, and a null ephemeral_pk does not count as a key, so both end in the same 422 as an
  // empty object.
  for (const std::string body :
       {"{}", R"({"email":"x"})", R"({"nonce":null})", "[1]",
        R"({"email":"e","ephemeral_pk":null,"user_rand":1,"expiry_time":2})"}) {
    const HttpReply r = svc.post_json("/api/jwt/generate", body);
    EXPECT_EQ(r.status, 422) << body;
    // rfind with position 0 can match only at the start, so this is a prefix test. The column
    // number that follows differs between the bodies and is left unchecked.
    EXPECT_EQ(
        r.body.rfind("Failed to deserialize the JSON body into the target type: data did not "
                     "match any variant of untagged enum JwtGeneratePayload at line 1 column ",
                     0),
        0u)
        << r.body;
  }
}

TEST(JwtEndpoint, FrameworkRejectionsInOrder) {
  Service svc(with_key());
  ASSERT_TRUE(svc.serving());
  // One byte above 2 MiB, 2097153 in all. HostileBodiesCostAFewTimesTheirSize posts bodies of up
  // to exactly 2 MiB and expects 422 for them, so the two tests together hold the limit in place
  // from both sides.
  const std::string big(2 * 1024 * 1024 + 1, ' ');
  // The order shown is content type, then size, then JSON syntax, then the fit to the expected
  // fields. An empty body is a syntax error (400), while a repeated key is valid syntax and fails
  // later (422). Text after the first JSON value is ignored, and a content type with a charset or
  // a +json suffix is accepted.
  const struct {
    std::string content_type;
    std::string body;
    int status;
    std::string prefix;
  } cases[] = {
      // Content type first, even for a body that is too large and not JSON.
      {"text/plain", big, 415, "Expected request with `Content-Type: application/json`"},
      {"", R"({"nonce":"a"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "{\"nonce\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"nonce":"a","nonce":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json; charset=utf-8", R"({"nonce":"a"} trailing text)", 200,
       "{\"success\":true"},
      {"application/vnd.api+json", R"({"nonce":"a"})", 200, "{\"success\":true"},
  };
  for (const auto& c : cases) {
    const HttpReply r =
        http_request(svc.port(), "POST", "/api/jwt/generate", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.content_type << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << r.body;
  }
}

TEST(JwtEndpoint, UnconfiguredKeyIsAServerError) {
  // No with_key here: the server must still start and serve without a signing key, and only the
  // requests that need the key fail.
  Service svc;
  ASSERT_TRUE(svc.serving());
  // The notice is read from the output of another process and may arrive after the port is already
  // serving, so the test waits up to 5 seconds instead of looking once.
  EXPECT_TRUE(svc.process().wait_for_output("token-signing key is not configured; set", 5s));
  const HttpReply r = svc.post_json("/api/jwt/generate", R"({"nonce":"abc"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"success":false,"error":"token-signing key is not configured"})");
  // A syntactically valid token submitted for proving needs the key's modulus too.
  const HttpReply p =
      svc.post_json("/api/proof/generate", R"({"jwt":"eyJhIjoxfQ.eyJhIjoxfQ.","ephemeral_pk":)" +
                                               pk_json(32) + R"(,"user_rand":1,"expiry_time":2})");
  EXPECT_EQ(p.status, 500) << p.body;
  EXPECT_EQ(p.body, R"({"success":false,"error":"token-signing key is not configured"})");
}

TEST(JwtEndpoint, BadKeyFileStopsStartUp) {
  TempDir tmp;
  { std::ofstream(tmp.path() / "bad.key") << "1\n2\nnot-a-number\n"; }
  // With the file private to its owner, start-up gets past the permission refusal and reaches the
  // parsing, which is the error wanted here.
  fs::permissions(tmp.path() / "bad.key", fs::perms(0600));
  const auto out =
      run_process({OSTREL_SERVER_BIN},
                  {{"OSTREL_JWT_SIGNING_KEY_FILE", (tmp.path() / "bad.key").string()},
                   {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
                  30s, tmp.path());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err.rfind("Error: invalid token-signing key file: ", 0), 0u) << out.err;
  // The error may name the problem but must not repeat the contents of the file, which in a real
  // key file would be secret.
  EXPECT_EQ(out.err.find("not-a-number"), std::string::npos);
}

TEST(JwtEndpoint, KeyFileOpenToOthersStopsStartUp) {
  TempDir tmp;
  const fs::path key = tmp.path() / "open.pem";
  // Works on a copy, because opening up the shared key itself would make each later server that
  // uses with_key refuse to start.
  fs::copy_file(signing_key().key, key);
  fs::permissions(key, fs::perms(0644));
  const auto out =
      run_process({OSTREL_SERVER_BIN},
                  {{"OSTREL_JWT_SIGNING_KEY_FILE", key.string()},
                   {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
                  30s, tmp.path());
  EXPECT_EQ(out.exit_code, 1);
  // Standard error is compared as a whole, so the wording, the octal mode, the cause block and the
  // suggested command are all fixed by this test.
  EXPECT_EQ(out.err, "Error: unprotected token-signing key file: " + key.string() +
                         "\n\nCaused by:\n    its permissions 0644 let group or others access "
                         "it; run `chmod 600 " +
                         key.string() + "`\n");
  // The refusal must come before the start message, so a server with an exposed key never
  // announces itself as starting.
  EXPECT_EQ(out.out.find("starting ostrel-server"), std::string::npos) << out.out;
}

// Proof submission ------------------------------------------------------------

// A component-mode token from the service itself and the inputs it was issued for.
struct IssuedToken {
  std::string jwt;
  // Must stay equal to the array that issue() sends, as tests pass this text to proof_body as the
  // key belonging to jwt.
  std::string pk = pk_json(32, 7);
};

// Needs a server with a signing key and with issuance on. An error reply has no jwt_data, so at()
// throws and the test ends here with an exception rather than later with an empty token.
IssuedToken issue(Service& svc) {
  // The user_rand and expiry_time values are repeated in proof_body. Change them in both places,
  // or the submissions no longer describe the token they carry.
  const HttpReply r = svc.post_json(
      "/api/jwt/generate", R"({"email":"user@example.org","ephemeral_pk":)" + pk_json(32, 7) +
                               R"(,"user_rand":4919,"expiry_time":1756186040})");
  IssuedToken t;
  t.jwt = std::string(body_of(r).at("jwt_data").at("jwt").as_string());
  return t;
}

// Only jwt is escaped as a JSON string. pk and extra are inserted as raw JSON text, so extra must
// begin with a comma: an extra of ,"address_salt":[1,2] adds a member. Naming a member that is
// already there produces a duplicate on purpose, which SubmissionValidation relies on.
std::string proof_body(const std::string& jwt, const std::string& pk,
                       const std::string& extra = "") {
  json::object o;
  return R"({"jwt":)" + json::serialize(json::string(jwt)) + R"(,"ephemeral_pk":)" + pk +
         R"(,"user_rand":4919,"expiry_time":1756186040)" + extra + "}";
}

// The service's peak resident set in bytes (VmHWM).
std::size_t peak_memory(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line has the form "VmHWM: 5120 kB". substr(6) drops the label, and stoul skips the
    // blanks and stops at the unit, so this example gives 5120 * 1024 = 5242880 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  // Records a failure without leaving the calling test, which then computes with 0. The printed
  // growth means nothing in that case; this message is the one to read.
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// Reading a body costs a small multiple of its size whatever its shape:
// bodies of 2 MiB made of the smallest values, containers or members are
// refused without the service's peak memory growing by more than 8 times
// one body (a value tree made of them took over 60 times).
TEST(ProofEndpoint, HostileBodiesCostAFewTimesTheirSize) {
  // The peak is about memory in use: in sanitizer builds, freed memory must
  // not be held back in the quarantine (other builds ignore the variable).
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The options are appended to those the test run already has, so a sanitizer job keeps its own
  // settings in the child process.
  Service svc({{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                    ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  ASSERT_TRUE(svc.serving());
  constexpr std::size_t kLimit = 2 * 1024 * 1024;
  // Repeats unit while one more copy, the closing element and the tail still fit in kLimit, so the
  // result comes close to the limit without passing it. For "0," the array ends with 1048575 zeros
  // in 2097151 bytes. The separate last element avoids a trailing comma, which would make the text
  // invalid JSON.
  const auto fill = [](std::string head, std::string_view unit, std::string_view last,
                       std::string_view tail) {
    while (head.size() + unit.size() + last.size() + tail.size() <= kLimit) head += unit;
    return head + std::string(last) + std::string(tail);
  };
  // 127 nested arrays, which the outer array of the body brings to 128 levels. The expected 422
  // instead of 400 shows that this depth still passes as valid JSON.
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string bodies[] = {
      fill("[", "0,", "0", "]"),       fill("[", "[],", "[]", "]"),
      fill("[", "{},", "{}", "]"),     fill("{", R"("":0,)", R"("":0)", "}"),
      fill("[", deep + ",", "0", "]"),
  };
  // Taken once the server answers and before the first body is sent, so the memory used for
  // start-up does not count towards the growth.
  const std::size_t idle = peak_memory(svc.process().pid());
  for (const std::string& body : bodies) {
    // A body above the limit would be refused for its size before it is parsed, and the memory
    // check would then prove nothing.
    ASSERT_LE(body.size(), kLimit);
    const HttpReply r = svc.post_json("/api/proof/generate", body);
    EXPECT_EQ(r.status, 422) << body.substr(0, 20);
  }
  // The peak never falls during the life of the process, so one reading after the loop covers the
  // most expensive of the five bodies. The bound is 8 * 2 MiB = 16 MiB above the idle peak.
  const std::size_t growth = peak_memory(svc.process().pid()) - idle;
  EXPECT_LT(growth, 8 * kLimit) << growth / 1024 << " KiB";
}

TEST(ProofEndpoint, SubmissionValidation) {
  Service svc(with_key({{"OSTREL_DRY_RUN", "true"}}));
  ASSERT_TRUE(svc.serving());
  const IssuedToken t = issue(svc);
  // One byte over the 4096 allowed. The table also sends exactly 4096 characters, which pass the
  // length check and are refused for their format instead.
  const std::string long_token = std::string(4097, 'a');
  // A well-formed token whose signing input exceeds 1024 bytes (2000 bytes in all).
  const std::string big_payload = ostrel::login::encode_base64url(
      std::string(R"({"aud":"a","nonce":"n","exp":1,"sub":"s","pad":")") + std::string(1400, 'x') +
      "\"}");
  // The signature length is what remains after the header and the payload are subtracted. The
  // payload JSON of 1450 bytes encodes to over 1930 characters, which leaves a few dozen. A longer
  // pad would make the unsigned subtraction wrap round and the string constructor throw.
  const std::string oversized = "eyJhbGciOiJSUzI1NiJ9." + big_payload + "." +
                                std::string(2000 - 22 - big_payload.size() - 1, 'A');
  // Expected answers are compared whole. A single blank is a format error and not an empty token,
  // so the input is not trimmed first. Where authority_account and ephemeral_pk both have a wrong
  // length, authority_account is the one reported.
  const struct {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {proof_body("", t.pk), 400, R"({"success":false,"error":"jwt cannot be empty"})"},
      {proof_body(long_token, t.pk), 400,
       R"({"success":false,"error":"jwt exceeds maximum length of 4096 bytes"})"},
      {proof_body(std::string(4096, 'a'), t.pk), 400,
       R"({"success":false,"error":"invalid JWT format; expected header.payload.signature"})"},
      {proof_body(" ", t.pk), 400,
       R"({"success":false,"error":"invalid JWT format; expected header.payload.signature"})"},
      {proof_body("a.b.c.d", t.pk), 400,
       R"({"success":false,"error":"invalid JWT format; expected header.payload.signature"})"},
      {proof_body(oversized, t.pk), 400,
       R"({"success":false,"error":"JWT length exceeds the supported maximum of 1024 bytes"})"},
      {proof_body(t.jwt, pk_json(33), R"(,"authority_account":)" + pk_json(31)), 400,
       R"({"success":false,"error":"Field `authority_account` length must be 32, got 31"})"},
      {proof_body(t.jwt, pk_json(33)), 400,
       R"({"success":false,"error":"Field `ephemeral_pk` length must be 32, got 33"})"},
      {proof_body(t.jwt, t.pk, R"(,"address_salt":[1,2])"), 400,
       R"({"success":false,"error":"Field `address_salt` length must be 8, got 2"})"},
  };
  for (const auto& c : cases) {
    const HttpReply r = svc.post_json("/api/proof/generate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.text) << c.body.substr(0, 80);
  }
  // These bodies are valid JSON that does not fit the expected fields. With several fields
  // missing, jwt is named before ephemeral_pk. The second user_rand is reported as a duplicate
  // although its value -1 is unusable too. A null address_salt is refused, whereas
  // DryRunLifecycleEndToEnd sends a null authority_account and is served.
  const struct {
    std::string body;
    std::string description_start;
  } rejected[] = {
      {proof_body(t.jwt, t.pk, R"(,"address_salt":null)"), "address_salt: invalid type: null"},
      {R"({"user_rand":1,"expiry_time":2})", "missing field `jwt`"},
      {R"({"jwt":"x","user_rand":1})", "missing field `ephemeral_pk`"},
      {proof_body(t.jwt, t.pk, R"(,"jwt":"again")"), "duplicate field `jwt`"},
      {proof_body(t.jwt, t.pk, R"(,"user_rand":-1)"), "duplicate field `user_rand`"},
      {R"({"jwt":"x","ephemeral_pk":[1,"2"],"user_rand":1,"expiry_time":2})",
       "ephemeral_pk[1]: invalid type: string \"2\", expected u64"},
      {R"({"jwt":"x","ephemeral_pk":[],"user_rand":1.5,"expiry_time":2})",
       "user_rand: data did not match any variant of untagged enum IntOrBytes"},
  };
  for (const auto& c : rejected) {
    const HttpReply r = svc.post_json("/api/proof/generate", c.body);
    EXPECT_EQ(r.status, 422) << c.body.substr(0, 80);
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // Only the start of the description is compared; whatever the server adds after it is left
    // open.
    EXPECT_EQ(r.body.substr(0, prefix.size() + c.description_start.size()),
              prefix + c.description_start);
  }
  // Nothing was recorded for any refused submission.
  EXPECT_EQ(svc.get("/api/proof/jobs").body, R"({"success":true,"jobs":[]})");
  // Stronger than an empty job list: the directory for jobs has not even been created, so a
  // refusal leaves no trace on disk.
  EXPECT_FALSE(fs::exists(svc.dir() / "ws" / "jobs"));
}

TEST(ProofEndpoint, DryRunLifecycleEndToEnd) {
  Service svc(with_key({{"OSTREL_DRY_RUN", "true"}}));
  ASSERT_TRUE(svc.serving());
  const IssuedToken t = issue(svc);
  EXPECT_TRUE(openssl_verifies(t.jwt));
  const HttpReply submitted = svc.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id(body_of(submitted).at("job_id").as_string());
  EXPECT_EQ(id.size(), 36u);
  // Asks for all three optional parts at once, so the key list below shows the fullest form of a
  // result. The later requests on the same job leave parts out and count what remains.
  const json::value done = wait_for_final(
      svc, id, "?include_files=true&include_input=true&include_verification_key=true");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("error"), nullptr);
  const json::object& result = done.at("result").as_object();
  std::vector<std::string> keys;
  for (const auto& m : result) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"input_path", "metadata_path", "witness_path",
                                            "proof_path", "public_path", "verification_key_path",
                                            "duration_ms", "files", "verification_key"}));
  const fs::path job = svc.dir() / "ws" / "jobs" / id;
  EXPECT_EQ(text(result.at("verification_key_path")), (job / "verification_key.json").string());
  const json::object& files = result.at("files").as_object();
  // The contents of the files are returned as JSON strings holding the text of the file, not as
  // nested JSON. That is why input and metadata are parsed a second time below.
  EXPECT_EQ(files.at("proof"), R"({"proof":"dry"})");
  EXPECT_EQ(files.at("public"), R"(["dry"])");
  EXPECT_EQ(result.at("verification_key"), "{}");
  EXPECT_EQ(read_file(job / "outputs/witness.wtns"), "dry-run witness");
  const json::value input = json::parse(files.at("input").as_string());
  EXPECT_EQ(input.at("message").as_array().size(), 1024u);
  // Both sides are parsed before comparing, so the test checks that the reply and the file on disk
  // agree in content, whatever their spacing.
  EXPECT_EQ(input, json::parse(read_file(job / "inputs/input.json")));
  const json::value metadata = json::parse(files.at("metadata").as_string());
  EXPECT_EQ(text(metadata.at("jwt")), t.jwt);
  EXPECT_EQ(metadata.at("mode"), "submitted_jwt");
  // The submission left out address_salt and authority_account. The metadata shows the values used
  // instead: eight zero bytes for the salt and 32 bytes of 255 for the account.
  EXPECT_EQ(json::serialize(metadata.at("address_salt")), "[0,0,0,0,0,0,0,0]");
  EXPECT_EQ(json::serialize(metadata.at("authority_account")), pk_json(32, 255));

  // user_rand as an integer and as its bytes give the same circuit input.
  const HttpReply again = svc.post_json(
      "/api/proof/generate",
      R"({"jwt":")" + t.jwt + R"(","ephemeral_pk":)" + t.pk +
          R"(,"user_rand":[0,0,0,0,0,0,19,55],"expiry_time":1756186040,"authority_account":null})");
  const std::string id2(body_of(again).at("job_id").as_string());
  const json::value done2 = wait_for_final(svc, id2, "?include_input=true");
  // Value equality of the parsed documents covers the whole circuit input, so a difference in how
  // the two notations are converted would show up in any field.
  EXPECT_EQ(json::parse(done2.at("result").at("files").at("input").as_string()), input);
  EXPECT_EQ(done2.at("result").at("files").as_object().size(), 2u);

  // A proof file padded with NULs is returned without them; a deleted one is null.
  { std::ofstream(job / "outputs/proofs/proof.json", std::ios::app) << std::string(5, '\0'); }
  fs::remove(job / "outputs/proofs/public.json");
  // The files are read when the status is asked for, so changes made on disk after the job
  // completed are visible in this reply.
  const json::value after = body_of(svc.get("/api/proof/status/" + id + "?include_files=true"));
  EXPECT_EQ(after.at("result").at("files").at("proof"), R"({"proof":"dry"})");
  // at() throws for an absent member, so this also checks that the name stays in the answer with a
  // null value when its file is gone.
  EXPECT_EQ(after.at("result").at("files").at("public"), nullptr);
  EXPECT_EQ(after.at("result").at("files").as_object().size(), 2u);

  const json::value plain = body_of(svc.get("/api/proof/status/" + id));
  // Without a query the result has the six paths and duration_ms, seven members. Asking for the
  // verification key adds one and makes eight, with no files member.
  EXPECT_EQ(plain.at("result").as_object().size(), 7u);
  const json::value key_only =
      body_of(svc.get("/api/proof/status/" + id + "?include_verification_key=true"));
  EXPECT_EQ(key_only.at("result").as_object().size(), 8u);

  const json::value list = body_of(svc.get("/api/proof/jobs"));
  EXPECT_EQ(list.at("jobs").as_array().size(), 2u);
  const json::object& rec = list.at("jobs").at(0).as_object();
  // The vector still holds the keys of the result object from above and must be emptied before it
  // is reused. A listed record names the state "phase", while the status route calls it "status".
  keys.clear();
  for (const auto& m : rec) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "phase", "created_at", "updated_at", "error",
                                            "expires_at", "started_at", "finished_at", "result"}));
}

// With issuance off the issuing route does not exist: every request to it is
// answered exactly as the same request to an unknown path (status, headers
// but the date, body, connection handling), while proving goes on.
TEST(JwtEndpoint, IssuanceOffAnswersAsAnUnknownRoute) {
  Service off(with_key({{"OSTREL_TOKEN_ISSUANCE", "off"}, {"OSTREL_DRY_RUN", "true"}}));
  ASSERT_TRUE(off.serving());
  // A live route would answer these four differently: 200 for the valid body, 415 for the two
  // posts without a JSON content type and 405 for the GET. Any of these instead of the 404 would
  // reveal that the route exists.
  const struct {
    std::string method, body, content_type;
  } cases[] = {
      {"POST", R"({"nonce":"abc"})", "application/json"},
      {"POST", "", ""},
      {"GET", "", ""},
      {"POST", "nonce", "text/plain"},
  };
  for (const auto& c : cases) {
    const HttpReply issued =
        http_request(off.port(), c.method, "/api/jwt/generate", c.body, c.content_type);
    // The compared path has the same length and differs in its last letter only, so a difference
    // between the answers cannot come from the length of the path.
    const HttpReply unknown =
        http_request(off.port(), c.method, "/api/jwt/generatx", c.body, c.content_type);
    EXPECT_EQ(issued.status, 404) << c.method << " " << c.body;
    EXPECT_EQ(issued.status, unknown.status) << c.method << " " << c.body;
    EXPECT_EQ(issued.body, unknown.body) << c.method << " " << c.body;
    EXPECT_EQ(issued.closed, unknown.closed) << c.method << " " << c.body;
    auto issued_headers = issued.headers;
    auto unknown_headers = unknown.headers;
    // The two requests can fall into different seconds, so the date is removed from copies of the
    // header maps before the rest is compared.
    issued_headers.erase("date");
    unknown_headers.erase("date");
    EXPECT_EQ(issued_headers, unknown_headers) << c.method << " " << c.body;
  }

  // A token issued elsewhere under the same key is still proved.
  Service on(with_key());
  ASSERT_TRUE(on.serving());
  const IssuedToken t = issue(on);
  // Both servers read the same key file through with_key, which is what makes a token from one
  // acceptable to the other.
  const HttpReply submitted = off.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const json::value done =
      wait_for_final(off, std::string(body_of(submitted).at("job_id").as_string()), "");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.at("status"), "completed");
}

TEST(StatusEndpoint, PathQueryAndPhases) {
  // Jobs stay pending while a (fake) compiler works on the missing circuit.
  TempDir tools;
  { std::ofstream(tools.path() / "circom") << "#!/bin/sh\nsleep 30\n"; }
  // The execute permission is needed for the script to be started as a program; a newly written
  // file does not have it.
  fs::permissions(tools.path() / "circom", fs::perms::owner_all);
  fs::create_directories(tools.path() / "templates");
  { std::ofstream(tools.path() / "templates/main.circom") << "// compiled by the fake circom\n"; }
  // The directory with the fake circom comes first in PATH, so it is found before an installed
  // one. The old PATH stays behind it because the script itself needs sleep. Dry run is left off
  // here, since a dry-run job would complete instead of waiting for the compiler.
  Service svc(with_key({{"PATH", tools.path().string() + ":" + std::getenv("PATH")},
                        {"OSTREL_TEMPLATES_ROOT", (tools.path() / "templates").string()}}));
  ASSERT_TRUE(svc.serving());
  EXPECT_EQ(svc.get("/api/proof/jobs").body, R"({"success":true,"jobs":[]})");
  // A well-formed identifier without a job gives 400 with a JSON error, not 404. The malformed
  // "abc" further down also gives 400 but a plain-text answer, so clients can tell the two apart
  // by the body.
  const HttpReply unknown = svc.get("/api/proof/status/67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"success":false,"error":"job not found"})");
  const HttpReply bad = svc.get("/api/proof/status/abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u);

  const IssuedToken t = issue(svc);
  const HttpReply submitted = svc.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
  const std::string id(body_of(submitted).at("job_id").as_string());
  const json::value pending = body_of(svc.get("/api/proof/status/" + id + "?include_files=true"));
  // The text before the identifier is 26 characters long, so 60 characters cover it and the first
  // 34 of the identifier's 36. Comparing serialized text also checks that success and job_id come
  // first.
  EXPECT_EQ(json::serialize(pending).substr(0, 60),
            R"({"success":true,"job_id":")" + id.substr(0, 34));
  EXPECT_EQ(pending.at("status"), "pending");
  EXPECT_EQ(pending.at("error"), nullptr);
  // A pending job has no result member here, even though files were asked for. The job list
  // differs: there result and finished_at are present and null, as the checks at the end of this
  // test show.
  EXPECT_FALSE(pending.as_object().contains("result"));

  const std::string base = "/api/proof/status/" + id;
  // Just the words true and false are accepted as values, so yes, 1 and an empty value are
  // refused. Giving the same parameter twice is refused as well, even though each value alone
  // would be valid.
  for (const std::string q : {"?include_files=yes", "?include_files=1",
                              "?include_files=", "?include_input=true&include_input=false"}) {
    const HttpReply r = svc.get(base + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << q;
  }
  // Unknown parameters are ignored. Percent escapes are decoded before the value is compared: %65
  // is the letter e, so tru%65 reads as true.
  for (const std::string q :
       {"?include_files=false", "?include_files=true&other=1", "?include_files=tru%65"}) {
    EXPECT_EQ(svc.get(base + q).status, 200) << q;
  }
  const json::value list = body_of(svc.get("/api/proof/jobs"));
  ASSERT_EQ(list.at("jobs").as_array().size(), 1u);
  const json::value& rec = list.at("jobs").at(0);
  EXPECT_EQ(rec.at("phase"), "pending");
  EXPECT_EQ(rec.at("error"), nullptr);
  EXPECT_EQ(rec.at("finished_at"), nullptr);
  EXPECT_EQ(rec.at("result"), nullptr);
}

// The answer to a job identifier that is not a UUID shows the decoded
// segment; what cannot be shown (bytes that are not UTF-8, control
// characters) becomes U+FFFD, so the body is always valid UTF-8 text.
TEST(StatusEndpoint, InvalidUrlAnswerIsValidUtf8) {
  Service svc;
  ASSERT_TRUE(svc.serving());
  // The three bytes that encode U+FFFD in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  // ab%C3 ends in the first byte of a two-byte sequence, so that byte alone is replaced, while
  // caf%C3%A9 is complete and stays as it is. In %1b%5B31m the escape character is replaced and
  // the rest remains as harmless visible text. The colon after each expected text shows that
  // nothing further was added to the segment.
  const struct {
    const char* segment;
    std::string shown;  // expected within the answer
  } cases[] = {
      {"%FF", "UUID " + replacement + ":"},     {"%00", "UUID " + replacement + ":"},
      {"ab%C3", "UUID ab" + replacement + ":"}, {"%1b%5B31m", "UUID " + replacement + "[31m:"},
      {"caf%C3%A9", "UUID caf\xC3\xA9:"},       {"abc", "UUID abc:"},
  };
  for (const auto& c : cases) {
    const HttpReply r = svc.get(std::string("/api/proof/status/") + c.segment);
    EXPECT_EQ(r.status, 400) << c.segment;
    EXPECT_EQ(r.body.rfind("Invalid URL: ", 0), 0u) << c.segment;
    EXPECT_TRUE(ostrel::core::is_utf8(r.body)) << c.segment;
    EXPECT_EQ(r.body.find('\0'), std::string::npos) << c.segment;
    EXPECT_EQ(r.body.find('\x1b'), std::string::npos) << c.segment;
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << c.segment << ": " << r.body;
  }
}

TEST(StatusEndpoint, FailedJobReportsItsError) {
  TempDir artifacts;
  // The compiled circuit is present but verification_key.json is not. The job therefore gets past
  // the circuit and fails on the missing key, with an error that names the exact path looked for.
  fs::create_directories(artifacts.path() / "circuits/main/main_js");
  { std::ofstream(artifacts.path() / "circuits/main/main_js/main.wasm") << "compiled"; }
  Service svc(with_key({{"OSTREL_ARTIFACTS_ROOT", artifacts.path().string()}}));
  ASSERT_TRUE(svc.serving());
  const IssuedToken t = issue(svc);
  const std::string id(body_of(svc.post_json("/api/proof/generate", proof_body(t.jwt, t.pk)))
                           .at("job_id")
                           .as_string());
  const json::value failed = wait_for_final(svc, id, "?include_files=true");
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("status"), "failed");
  EXPECT_EQ(text(failed.at("error")),
            "missing verification_key.json; run setup or place the file at " +
                (artifacts.path() / "verifying/verification_key.json").string());
  EXPECT_FALSE(failed.as_object().contains("result"));
  // The failure must also reach the server's log with the job's identifier. Log output can lag
  // behind the status reply, hence the wait.
  EXPECT_TRUE(svc.process().wait_for_output(
      "ERROR ostrel_server::workers: proof job failed job_id=" + id, 5s));
}

// Below the free-space floor submissions answer 503 naming the workspace and
// nothing is recorded; once the floor is lowered (a restart on the same
// workspace) they are taken again.
TEST(ProofEndpoint, FreeSpaceFloorAnswers503UntilLowered) {
  // Declared outside the inner block so that the directory outlives the first server and is still
  // there for the second one.
  TempDir workspace;
  const std::string root = (workspace.path() / "ws").string();
  {
    // No file system has 2^64 - 1 bytes free.
    Service full(with_key({{"OSTREL_DRY_RUN", "true"},
                           {"OSTREL_WORKSPACE_ROOT", root},
                           {"OSTREL_MIN_FREE_DISK_BYTES", "18446744073709551615"}}));
    ASSERT_TRUE(full.serving()) << full.process().out();
    const IssuedToken t = issue(full);
    const HttpReply r = full.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
    EXPECT_EQ(r.status, 503);
    const json::value body = body_of(r);
    EXPECT_EQ(body.at("success"), false);
    const std::string message(body.at("error").as_string());
    // The number of free bytes depends on the machine, so the message is matched at its start and
    // its end and the figure between them is left open.
    EXPECT_TRUE(
        message.starts_with("not enough free disk space in the workspace: " + root + " has "))
        << message;
    EXPECT_TRUE(
        message.ends_with(" bytes free, less than the 18446744073709551615 bytes required "
                          "(OSTREL_MIN_FREE_DISK_BYTES); try again later"))
        << message;
    // A request that is wrong anyway is still answered for what is wrong with it.
    EXPECT_EQ(full.post_json("/api/proof/generate", proof_body("", t.pk)).status, 400);
    EXPECT_EQ(full.get("/api/proof/jobs").body, R"({"success":true,"jobs":[]})");
    EXPECT_FALSE(fs::exists(fs::path(root) / "jobs"));
  }
  // The inner block has ended, so the first server is destroyed before this one opens the same
  // workspace. With a floor of 1 byte, practically any disk that can run the tests has enough
  // room.
  Service lowered(with_key({{"OSTREL_DRY_RUN", "true"},
                            {"OSTREL_WORKSPACE_ROOT", root},
                            {"OSTREL_MIN_FREE_DISK_BYTES", "1"}}));
  ASSERT_TRUE(lowered.serving());
  const IssuedToken t = issue(lowered);
  const HttpReply r = lowered.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value done =
      wait_for_final(lowered, std::string(body_of(r).at("job_id").as_string()));
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.at("status"), "completed");
}

// With OSTREL_DELETE_VERIFIED_WITNESS the witness is gone once the job is
// complete, while its result keeps the path and the proof stays; without it
// the witness stays.
TEST(ProofEndpoint, VerifiedWitnessIsDeletedWhenAsked) {
  // Runs the same job with the option on and off, each with its own server, so the second pass
  // shows that the witness disappears because of the option and not in the normal course of a dry
  // run.
  for (const bool remove : {true, false}) {
    Service svc(with_key({{"OSTREL_DRY_RUN", "true"},
                          {"OSTREL_DELETE_VERIFIED_WITNESS", remove ? "true" : "false"}}));
    ASSERT_TRUE(svc.serving());
    const IssuedToken t = issue(svc);
    const HttpReply r = svc.post_json("/api/proof/generate", proof_body(t.jwt, t.pk));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id(body_of(r).at("job_id").as_string());
    const json::value done = wait_for_final(svc, id, "?include_files=true");
    ASSERT_TRUE(done.is_object());
    EXPECT_EQ(done.at("status"), "completed");
    const fs::path job = svc.dir() / "ws" / "jobs" / id;
    EXPECT_EQ(text(done.at("result").at("witness_path")), (job / "outputs/witness.wtns").string());
    // With remove true the file must be gone, with remove false it must be there. The wait above
    // matters: before the job is final, a missing witness could also mean that it has not been
    // written yet.
    EXPECT_EQ(fs::exists(job / "outputs/witness.wtns"), !remove) << "remove=" << remove;
    EXPECT_TRUE(fs::exists(job / "outputs/proofs/proof.json"));
    EXPECT_EQ(done.at("result").at("files").at("proof"), R"({"proof":"dry"})");
  }
}

TEST(Housekeeping, ExpiredJobDirectoryIsRemovedWithZeroRetention) {
  // With a retention of 0 seconds a finished job expires at once, and the cleanup runs each
  // second. The job can vanish before a poll sees it completed, so wait_for_final is not used: it
  // would throw on the "job not found" reply, which has no status member.
  Service svc(with_key({{"OSTREL_DRY_RUN", "true"},
                        {"OSTREL_JOB_RETENTION_SECS", "0"},
                        {"OSTREL_JOB_CLEANUP_INTERVAL_SECS", "1"}}));
  ASSERT_TRUE(svc.serving());
  const IssuedToken t = issue(svc);
  const std::string id(body_of(svc.post_json("/api/proof/generate", proof_body(t.jwt, t.pk)))
                           .at("job_id")
                           .as_string());
  const fs::path job = svc.dir() / "ws" / "jobs" / id;
  bool removed = false;
  for (int i = 0; i < 300 && !removed; ++i) {
    std::this_thread::sleep_for(20ms);
    // 400 is the answer for an unknown job. Both conditions must hold in the same round, because
    // the record and the directory need not disappear at the same instant. 300 rounds of 20 ms
    // allow about 6 seconds, several cleanup intervals.
    removed = svc.get("/api/proof/status/" + id).status == 400 && !fs::exists(job);
  }
  EXPECT_TRUE(removed);
  const json::value health = body_of(svc.get("/health"));
  EXPECT_EQ(health.at("jobs").at("total"), 0);
}

// API tokens ---------------------------------------------------------------

constexpr std::string_view kTokenA = "tok-A_0123456789abcdef.~+/";
// Ends in the optional "=" padding, while the other token contains each of the permitted
// punctuation characters. Together they cover the character set that the token file error
// describes.
constexpr std::string_view kTokenB = "b64TOKENxyzXYZ0123456789==";

// A token file with both tokens between comments and blank lines, mode 0600.
fs::path write_tokens_file(const fs::path& dir, const std::string& text, fs::perms mode) {
  const fs::path file = dir / "api-tokens";
  { std::ofstream(file) << text; }
  // Set after the file is written and closed, so the final mode is exactly the one asked for,
  // whatever umask the test runs under.
  fs::permissions(file, mode);
  return file;
}
// The blanks around the first token, its CRLF line end, the empty line and the comment indented by
// a tab must all be ignored by the reader. If any of them became part of a token, the requests
// with the bare tokens would get 401.
std::string good_tokens_text() {
  return "# operators\n\n  " + std::string(kTokenA) + "  \r\n\t# ci\n" + std::string(kTokenB) +
         "\n";
}

TEST(ApiAccess, TokensGuardTheApiAndLeaveTheProbesOpen) {
  TempDir tmp;
  const fs::path file = write_tokens_file(tmp.path(), good_tokens_text(), fs::perms(0600));
  Service svc(with_key({{"OSTREL_DRY_RUN", "true"}, {"OSTREL_API_TOKENS_FILE", file.string()}}));
  ASSERT_TRUE(svc.serving()) << svc.output();
  // An authorization of nullopt sends no header at all, while an empty string sends the header
  // with an empty value. The table needs both, and both must count as a missing token.
  const auto request = [&](const std::string& method, const std::string& target,
                           std::optional<std::string> authorization, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (authorization) headers.emplace_back("Authorization", *authorization);
    return http_request(svc.port(), method, target, body, body.empty() ? "" : "application/json",
                        headers);
  };
  const std::string a(kTokenA), b(kTokenB);
  const std::string missing =
      R"({"success":false,"error":"missing API token: send it as `Authorization: Bearer <token>`"})";
  const std::string invalid = R"({"success":false,"error":"invalid API token"})";
  const std::string issue_body = R"({"nonce":"abc"})";
  // An absent, empty, Basic or bare Bearer header counts as missing and gets the plain challenge;
  // a Bearer value that matches no token gets invalid_token. A token cut by one character,
  // extended by one or followed by the second token is refused, so the whole value must match. The
  // scheme name is accepted in lower case too. 404, 405 and the bad identifier's 400 appear only
  // once a valid token is sent.
  const struct {
    std::string method, target;
    std::optional<std::string> authorization;
    int status;
    std::string challenge;  // expected WWW-Authenticate; empty: none
  } cases[] = {
      {"GET", "/api/proof/jobs", std::nullopt, 401, "Bearer"},
      {"GET", "/api/proof/jobs", "", 401, "Bearer"},
      {"GET", "/api/proof/jobs", "Basic dXNlcjpwYXNz", 401, "Bearer"},
      {"GET", "/api/proof/jobs", "Bearer", 401, "Bearer"},
      {"GET", "/api/proof/jobs", "Bearer wrong-token-0123456789", 401,
       R"(Bearer error="invalid_token")"},
      {"GET", "/api/proof/jobs", "Bearer " + a.substr(0, a.size() - 1), 401,
       R"(Bearer error="invalid_token")"},
      {"GET", "/api/proof/jobs", "Bearer " + a + "x", 401, R"(Bearer error="invalid_token")"},
      {"GET", "/api/proof/jobs", "Bearer " + a + " " + b, 401, R"(Bearer error="invalid_token")"},
      {"GET", "/api/proof/jobs", "Bearer " + a, 200, ""},
      {"GET", "/api/proof/jobs", "bearer " + b, 200, ""},
      {"POST", "/api/jwt/generate", std::nullopt, 401, "Bearer"},
      {"POST", "/api/jwt/generate", "Bearer " + b, 200, ""},
      {"POST", "/api/proof/generate", "Bearer wrong-token-0123456789", 401,
       R"(Bearer error="invalid_token")"},
      {"GET", "/api/proof/status/not-a-uuid", std::nullopt, 401, "Bearer"},
      {"GET", "/api/proof/status/not-a-uuid", "Bearer " + a, 400, ""},
      // Unknown paths and methods under /api/ say nothing without a token.
      {"GET", "/api/no-such-route", std::nullopt, 401, "Bearer"},
      {"GET", "/api/no-such-route", "Bearer " + a, 404, ""},
      {"DELETE", "/api/proof/jobs", std::nullopt, 401, "Bearer"},
      {"GET", "/api/jwt/generate", "Bearer " + a, 405, ""},
      // The probes and the rest stay open.
      {"GET", "/health", std::nullopt, 200, ""},
      {"GET", "/health", "Bearer wrong-token-0123456789", 200, ""},
      {"GET", "/metrics", std::nullopt, 200, ""},
      {"GET", "/metrics/prometheus", std::nullopt, 200, ""},
      {"GET", "/no-such-route", std::nullopt, 404, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.method + " " + c.target + " " + c.authorization.value_or("(none)");
    const HttpReply r = request(c.method, c.target, c.authorization,
                                c.method == "POST" ? issue_body : std::string());
    EXPECT_EQ(r.status, c.status) << label << ": " << r.body;
    const auto challenge = r.headers.find("www-authenticate");
    // The header must be absent here, not merely empty. The body checks below apply to refusals,
    // so these cases end at this point.
    if (c.challenge.empty()) {
      EXPECT_EQ(challenge, r.headers.end()) << label;
      continue;
    }
    // ASSERT and not EXPECT, because the next line dereferences the iterator and must not run when
    // the header is missing.
    ASSERT_NE(challenge, r.headers.end()) << label;
    EXPECT_EQ(challenge->second, c.challenge) << label;
    EXPECT_EQ(r.headers.at("content-type"), "application/json") << label;
    EXPECT_EQ(r.body, c.challenge == "Bearer" ? missing : invalid) << label;
  }
  // /ready answers on its own terms (its checks), never with 401.
  EXPECT_NE(request("GET", "/ready", std::nullopt).status, 401);

  // A whole job with a token: issue, submit, follow to the end.
  const HttpReply issued =
      request("POST", "/api/jwt/generate", "Bearer " + a,
              R"({"email":"user@example.org","ephemeral_pk":)" + pk_json(32, 7) +
                  R"(,"user_rand":4919,"expiry_time":1756186040})");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string jwt(body_of(issued).at("jwt_data").at("jwt").as_string());
  const HttpReply submitted =
      request("POST", "/api/proof/generate", "Bearer " + b, proof_body(jwt, pk_json(32, 7)));
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id(body_of(submitted).at("job_id").as_string());
  // The job exists and its identifier is right, yet without a token the answer is the same 401 as
  // for other paths under /api/.
  EXPECT_EQ(request("GET", "/api/proof/status/" + id, std::nullopt).status, 401);
  std::string phase;
  // A loop of its own, because wait_for_final sends no Authorization header and would get 401 on
  // each poll. It alternates with the submission by using the other token, which shows that a job
  // is not tied to the token that created it.
  for (int i = 0; i < 500 && phase != "completed" && phase != "failed"; ++i) {
    const HttpReply s = request("GET", "/api/proof/status/" + id, "Bearer " + a);
    ASSERT_EQ(s.status, 200) << s.body;
    phase = std::string(body_of(s).at("status").as_string());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(phase, "completed");
  // Refusals are counted by status on the Prometheus page, under their route.
  EXPECT_NE(svc.get("/metrics/prometheus")
                .body.find(R"(route="/api/proof/jobs",method="GET",status="401"})"),
            std::string::npos);

  // No token, right or wrong, reaches the log.
  const auto out = svc.stop(30s);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  const std::string log = svc.output();
  // The refused token is searched for as well, since a mistyped real token in a log would give
  // away most of the real one.
  for (const std::string& secret : {a, b, std::string("wrong-token-0123456789")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(ApiAccess, TokenFileMustBePrivateAndWellFormedAtStartUp) {
  const std::string short_token = "short-secret";
  const struct {
    std::string label, text;
    fs::perms mode;
    bool foreign_owner;
    std::string error;  // "{}" stands for the file's path
  } cases[] = {
      {"open to others", good_tokens_text(), fs::perms(0644), false,
       "Error: unprotected API token file: {}\n\nCaused by:\n    its permissions 0644 let group "
       "or others access it; run `chmod 600 {}`\n"},
      {"readable by the group", good_tokens_text(), fs::perms(0640), false,
       "Error: unprotected API token file: {}\n\nCaused by:\n    its permissions 0640 let group "
       "or others access it; run `chmod 600 {}`\n"},
      {"another user's", good_tokens_text(), fs::perms(0600), true,
       "Error: unprotected API token file: {}\n\nCaused by:\n    it belongs to user 65534, not "
       "to the service's user 0; run `chown 0 {}` as root\n"},
      {"a short token", "# ok\n" + std::string(kTokenA) + "\n" + short_token + "\n",
       fs::perms(0600), false,
       "Error: invalid API token file: {}\n\nCaused by:\n    line 3: a token must be at least 16 "
       "characters among letters, digits and \"-._~+/\", optionally followed by \"=\"\n"},
      {"a blank inside a token", std::string(kTokenA) + " " + short_token + "\n", fs::perms(0600),
       false,
       "Error: invalid API token file: {}\n\nCaused by:\n    line 1: a token must be at least 16 "
       "characters among letters, digits and \"-._~+/\", optionally followed by \"=\"\n"},
      {"only comments", "# nobody\n\n   \n", fs::perms(0600), false,
       "Error: invalid API token file: {}\n\nCaused by:\n    no token in the file\n"},
  };
  // Giving a file to another user needs root, and the expected message names the service's user as
  // 0. An assertion makes a run under another account fail clearly instead of reporting a
  // confusing text difference.
  ASSERT_EQ(::geteuid(), 0u) << "the foreign-owner case needs root, as in CI";
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path file = write_tokens_file(tmp.path(), c.text, c.mode);
    if (c.foreign_owner) {
      // The mode stays 0600, so ownership is the only thing wrong with the file. The server runs
      // as root and could still read it, which shows that the refusal comes from an ownership
      // check and not from a failed read.
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0) << c.label;
    }
    const auto out =
        run_process({OSTREL_SERVER_BIN},
                    {{"OSTREL_API_TOKENS_FILE", file.string()},
                     {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
                    30s, tmp.path());
    EXPECT_EQ(out.exit_code, 1) << c.label;
    std::string expected = c.error;
    // Puts the real path in place of each "{}", searching from the start again after each
    // replacement. This ends because the path of the temporary file contains no "{}" itself.
    for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
      expected.replace(at, 2, file.string());
    EXPECT_EQ(out.err, expected) << c.label;
    EXPECT_EQ(out.out.find("starting ostrel-server"), std::string::npos) << c.label;
    // The error gives the line number and the rule, not the rejected text. The good token on an
    // earlier line must not appear either.
    EXPECT_EQ((out.out + out.err).find(short_token), std::string::npos) << c.label;
    EXPECT_EQ((out.out + out.err).find(kTokenA), std::string::npos) << c.label;
  }
  // A missing file stops start-up too.
  TempDir tmp;
  const auto out =
      run_process({OSTREL_SERVER_BIN},
                  {{"OSTREL_API_TOKENS_FILE", (tmp.path() / "absent").string()},
                   {"OSTREL_SERVER_BIND_ADDR", "127.0.0.1:" + std::to_string(free_port())}},
                  30s, tmp.path());
  EXPECT_EQ(out.exit_code, 1);
  // Only the start is compared, since the reason given by the system follows the path.
  EXPECT_EQ(
      out.err.rfind("Error: failed to read API token file: " + (tmp.path() / "absent").string(), 0),
      0u)
      << out.err;
}

}  // namespace
