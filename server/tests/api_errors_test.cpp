// Every error answer of the API, one row each, against the running binary:
// its status and its exact body (the JSON envelope for the handlers' own
// errors, plain text for the rejections made before a handler runs).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "ostrel/login/login.hpp"
#include "ostrel/server/api/handler_support.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
namespace json = boost::json;

// A signing key made with OpenSSL for this test program.
struct Key {
  // dir must stay declared before pem: members are initialised in declaration order, and pem's
  // initialiser calls dir.path().
  TempDir dir;
  std::filesystem::path pem = dir.path() / "signing.pem";
  Key() {
    // ASSERT_* can't be used in a constructor, so a failed openssl run is recorded and
    // construction goes on to the next statement.
    EXPECT_EQ(run_process({"openssl", "genrsa", "-out", pem.string(), "2048"}).exit_code, 0);
    std::filesystem::permissions(pem, std::filesystem::perms(0600));
  }
};

// Builds a JSON array of equal integers: numbers(3, 256) gives "[256,256,256]", and a count of 0
// gives "[]". The count drives the length errors, the value the range errors.
std::string numbers(int count, int value = 1) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// The bodies are compared as exact text, so the order of the two members matters. The serializer
// escapes quotes in the message, as in the claim `"aud":` rows.
std::string envelope(const std::string& message) {
  return json::serialize(json::object{{"success", false}, {"error", message}});
}

// The third part is a constant and isn't computed from the other two.
std::string token(std::string_view header, std::string_view payload) {
  return ostrel::login::encode_base64url(header) + "." + ostrel::login::encode_base64url(payload) +
         ".c2ln";
}

// The JSON is joined by hand without escaping, so aud must not contain quotes, and extra goes in
// just before the closing brace and must start with a comma.
std::string claims(std::string_view aud = "a", std::string_view extra = "") {
  return R"({"aud":")" + std::string(aud) + R"(","nonce":"n","exp":1,"sub":"s")" +
         std::string(extra) + "}";
}

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";

// A proof request with the given token, numeric members and further members.
std::string proof(const std::string& jwt, const std::string& members = "",
                  const std::string& user_rand = "1", const std::string& expiry_time = "2") {
  // Only jwt is serialized as a JSON string. user_rand and expiry_time are pasted in as raw JSON,
  // which lets a row send 1, [1,2,3] or "2"; members must start with a comma. The key of 32 ones
  // has the right length, so it doesn't mask the fault a row is after.
  return R"({"jwt":)" + json::serialize(json::string(jwt)) + R"(,"ephemeral_pk":)" + numbers(32) +
         R"(,"user_rand":)" + user_rand + R"(,"expiry_time":)" + expiry_time + members + "}";
}

// Here the key is raw JSON as well, so that rows can send one of the wrong length or range.
std::string component(const std::string& pk, const std::string& user_rand,
                      const std::string& expiry_time) {
  return R"({"email":"e@x","ephemeral_pk":)" + pk + R"(,"user_rand":)" + user_rand +
         R"(,"expiry_time":)" + expiry_time + "}";
}

// Rows fill these fields by position, so a new field belongs at the end, with a default; elsewhere
// it would shift the values of the existing rows.
struct Case {
  std::string what;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
  bool prefix_only = false;  // the rest is the JSON reader's description
  std::string content_type = "application/json";
};

TEST(ApiErrorAnswers, EveryMessageWithItsStatus) {
  // The key file has to exist before the service below is started with its path.
  static const Key key;
  Service svc({{"OSTREL_JWT_SIGNING_KEY_FILE", key.pem.string()}, {"OSTREL_DRY_RUN", "true"}});
  // Without a running service no row could give a useful result, so the test stops here and prints
  // the process's output.
  ASSERT_TRUE(svc.serving()) << svc.process().out() << svc.process().err();
  const std::string jwt = "/api/jwt/generate";
  const std::string gen = "/api/proof/generate";
  const std::string status = "/api/proof/status/";
  // This is a well-formed UUID, so the request gets past the parsing that rejects "abc" and ends
  // in the job lookup.
  const std::string unknown_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::string type_prefix = "Failed to deserialize the JSON body into the target type: ";
  // The payload is 1050 bytes, or 1400 characters in base64url; with the 36 of the header and the
  // dot, the signing input is 1437 characters. That is over the limit of 1024 for the signing
  // input, yet the whole token stays under the 4096 checked for "long token".
  const std::string big_payload = claims("a", R"(,"pad":")" + std::string(1000, 'x') + "\"");
  // The number that follows counts characters: caf%C3%A9 decodes to five bytes but is reported as
  // 4.
  const std::string uuid_length =
      "expected 32 hexadecimal digits or 36 characters in groups of 8-4-4-4-12, found ";

  // Some rows hold more than one fault, and the answer then pins which check comes first.
  // "authority account first" sends 31 numbers for the account and 33 for the key, and the account
  // is named. The byte-string rows use "x" as the token, which isn't one, and still get the
  // field's error, so conversion precedes the token checks. Limits are probed one past the edge:
  // 4097 characters, 156 bytes of aud, 2 MiB plus one byte of body.
  const Case cases[] = {
      // Conversions of the byte strings (400), in the token request...
      {"issuance key length", "POST", jwt, component(numbers(31), "1", "2"), 400,
       envelope("Field `ephemeral_pk` length must be 32, got 31")},
      {"issuance key range", "POST", jwt, component(numbers(32, 256), "1", "2"), 400,
       envelope("Field `ephemeral_pk` must contain integers between 0 and 255")},
      {"issuance randomness length", "POST", jwt, component(numbers(32), "[1,2,3]", "2"), 400,
       envelope("Field `user_rand` length must be 8, got 3")},
      {"issuance expiry range", "POST", jwt, component(numbers(32), "1", "[300,0,0,0,0,0,0,0]"),
       400, envelope("Field `expiry_time` must contain integers between 0 and 255")},
      // ...and in the proof request, in the order they are converted.
      {"authority account first", "POST", gen,
       R"({"jwt":"x","ephemeral_pk":)" + numbers(33) + R"(,"user_rand":1,"expiry_time":2,)" +
           R"("authority_account":)" + numbers(31) + "}",
       400, envelope("Field `authority_account` length must be 32, got 31")},
      {"proof key length", "POST", gen,
       R"({"jwt":"x","ephemeral_pk":)" + numbers(33) + R"(,"user_rand":1,"expiry_time":2})", 400,
       envelope("Field `ephemeral_pk` length must be 32, got 33")},
      {"proof randomness", "POST", gen, proof("x", "", "[1,2,3]"), 400,
       envelope("Field `user_rand` length must be 8, got 3")},
      {"proof expiry range", "POST", gen, proof("x", "", "1", "[0,0,0,0,0,0,0,256]"), 400,
       envelope("Field `expiry_time` must contain integers between 0 and 255")},
      {"salt length", "POST", gen, proof("x", R"(,"address_salt":[1,2])"), 400,
       envelope("Field `address_salt` length must be 8, got 2")},
      {"salt range", "POST", gen, proof("x", R"(,"address_salt":[0,0,0,0,0,0,0,999])"), 400,
       envelope("Field `address_salt` must contain integers between 0 and 255")},
      // The token's own checks and the circuit input's failures (400).
      {"empty token", "POST", gen, proof(""), 400, envelope("jwt cannot be empty")},
      {"long token", "POST", gen, proof(std::string(4097, 'a')), 400,
       envelope("jwt exceeds maximum length of 4096 bytes")},
      {"four parts", "POST", gen, proof("a.b.c.d"), 400,
       envelope("invalid JWT format; expected header.payload.signature")},
      {"one blank", "POST", gen, proof(" "), 400,
       envelope("invalid JWT format; expected header.payload.signature")},
      {"base64 length", "POST", gen, proof("abcde.abcd.abcd"), 400,
       envelope("Base64 decode failed: invalid length")},
      {"header not JSON", "POST", gen, proof(token("not json", claims())), 400,
       envelope("failed to parse JWT header")},
      {"payload not JSON", "POST", gen, proof(token(kHeader, "{\"aud\":")), 400,
       envelope("failed to parse JWT payload")},
      {"signing input too long", "POST", gen, proof(token(kHeader, big_payload)), 400,
       envelope("JWT length exceeds the supported maximum of 1024 bytes")},
      {"no aud claim", "POST", gen, proof(token(kHeader, R"({"nonce":"n","exp":1,"sub":"s"})")),
       400, envelope("claim `\"aud\":` not found")},
      {"no exp claim", "POST", gen, proof(token(kHeader, R"({"aud":"a","nonce":"n","sub":"s"})")),
       400, envelope("claim `\"exp\":` not found")},
      {"aud of 156 bytes", "POST", gen, proof(token(kHeader, claims(std::string(156, 'a')))), 400,
       envelope("aud claim exceeds 155 bytes")},
      // Failures of the issuance itself (500, whatever their kind).
      {"blank nonce", "POST", jwt, R"({"nonce":" \t "})", 500, envelope("nonce must not be empty")},
      {"long subject", "POST", jwt, R"({"nonce":"abc","sub_id":")" + std::string(1000, '1') + "\"}",
       500, envelope("generated JWT header + payload exceeds 1024 bytes")},
      // Job status.
      {"unknown job", "GET", status + unknown_id, "", 400, envelope("job not found")},
      {"not a UUID", "GET", status + "abc", "", 400,
       "Invalid URL: invalid UUID abc: " + uuid_length + "3 characters"},
      {"characters, not bytes", "GET", status + "caf%C3%A9", "", 400,
       "Invalid URL: invalid UUID caf\xC3\xA9: " + uuid_length + "4 characters"},
      {"query value", "GET", status + unknown_id + "?include_files=yes", "", 400,
       "Failed to deserialize query string: provided string was not `true` or `false`"},
      {"query key twice", "GET", status + unknown_id + "?include_input=true&include_input=true", "",
       400, "Failed to deserialize query string: duplicate field `include_input`"},
      // Rejections before the handler.
      {"content type", "POST", gen, proof("x"), 415,
       "Expected request with `Content-Type: application/json`", false, "text/plain"},
      {"body size", "POST", jwt, std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"JSON syntax", "POST", gen, "{\"jwt\":", 400,
       "Failed to parse the request body as JSON: ", true},
      {"neither token form", "POST", jwt, "{}", 422,
       type_prefix + "data did not match any variant of untagged enum JwtGeneratePayload", true},
      {"IntOrBytes", "POST", gen, proof("x", "", "1", R"("2")"), 422,
       type_prefix + "expiry_time: data did not match any variant of untagged enum IntOrBytes",
       true},
      {"missing member", "POST", gen, R"({"user_rand":1})", 422,
       type_prefix + "missing field `jwt`", true},
      // Routing: unknown paths are 404 with an empty body.
      {"unknown path", "GET", "/api/nothing", "", 404, ""},
  };
  for (const Case& c : cases) {
    // A GET row's body and content type are not sent; the other rows go through http_request so
    // that a row can choose its content type.
    const HttpReply r = c.method == "GET"
                            ? svc.get(c.target)
                            : http_request(svc.port(), c.method, c.target, c.body, c.content_type);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and c.what tells
    // which row failed.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.prefix_only) {
      // substr copes with a body shorter than the expected prefix: it returns what there is, and
      // the comparison fails.
      EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.what;
    } else {
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
  }
  // None of the refused submissions left a job behind.
  EXPECT_EQ(svc.get("/api/proof/jobs").body, R"({"success":true,"jobs":[]})");
}

// Without a signing key, issuing and proving are the deployment's fault (500).
TEST(ApiErrorAnswers, MissingSigningKeyIsAServerError) {
  // Started with no settings, unlike the service above, so no key file is named.
  Service svc;
  ASSERT_TRUE(svc.serving());
  // The proof row needs a token with a readable header and payload; a malformed one would be
  // answered with 400, as in the table above, instead of the missing key.
  const Case cases[] = {
      {"issuance", "POST", "/api/jwt/generate", R"({"nonce":"abc"})", 500,
       envelope("token-signing key is not configured")},
      {"proof", "POST", "/api/proof/generate", proof(token(kHeader, claims())), 500,
       envelope("token-signing key is not configured")},
  };
  for (const Case& c : cases) {
    const HttpReply r = svc.post_json(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }
}

// The one answer no request can provoke: an integer for a byte string of
// another length than 8 is the service's own fault.
TEST(ApiErrorAnswers, IntegerForAnotherLengthIsInternal) {
  // An integer stands for 8 bytes, so asking for 32 can't be met. The function is called directly
  // because the integer fields in the requests above, such as user_rand, have a length of 8.
  const auto wide =
      ostrel::server::int_or_bytes_to_vec("pk", ostrel::server::IntOrBytes{std::uint64_t{1}}, 32);
  // error() may only be read once the result is known to hold one, hence ASSERT here.
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().status, 500);
  // Rendering the error as well checks that it reaches a client in the same envelope as the
  // handlers' other errors.
  EXPECT_EQ(ostrel::server::error_response(wide.error()).body,
            envelope("Field `pk` only supports 8-byte integer representation"));
}

}  // namespace
