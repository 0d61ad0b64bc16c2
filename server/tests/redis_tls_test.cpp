// Black-box tests of the service on a redis-server of the test's own that
// speaks TLS only, with a CA and certificates made by the test with OpenSSL.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "ostrel/testing/redis_server.hpp"
#include "ostrel/testing/service.hpp"

namespace {

using namespace ostrel::testkit;
namespace json = boost::json;
namespace fs = std::filesystem;

// ASSERT only leaves the function it stands in, and that function must return void. A failing
// command is therefore recorded here, but the caller goes on to its next step.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessOutput out = run_process(argv);
  ASSERT_EQ(out.exit_code, 0) << "openssl " << args.front() << ": " << out.err;
}

// A CA of the test, another CA nobody trusts, a server certificate for the
// name redis.test and the address 127.0.0.1 signed by the first, a client
// certificate signed by it, and the service's token-signing key; keys are
// mode 0600.
struct Pki {
  // Declared first because members are initialised in declaration order, and every path below is
  // built from it.
  TempDir dir;
  fs::path ca, ca_key, other_ca, other_ca_key, server, server_key, client, client_key, signing;
  Pki()
      : ca(dir.path() / "ca.pem"),
        ca_key(dir.path() / "ca.key"),
        other_ca(dir.path() / "other-ca.pem"),
        other_ca_key(dir.path() / "other-ca.key"),
        server(dir.path() / "server.pem"),
        server_key(dir.path() / "server.key"),
        client(dir.path() / "client.pem"),
        client_key(dir.path() / "client.key"),
        signing(dir.path() / "signing.pem") {
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    // Both CAs are self-signed. The second signs nothing; a test names it as the trusted CA to see
    // the server's certificate refused.
    for (const auto& [cert, key, name] : {std::tuple{ca, ca_key, "ostrel test CA"},
                                          std::tuple{other_ca, other_ca_key, "unknown CA"}}) {
      std::vector<std::string> args = {"req", "-x509"};
      args.insert(args.end(), ec_key.begin(), ec_key.end());
      args.insert(args.end(), {"-keyout", key.string(), "-out", cert.string(), "-days", "2",
                               "-subj", std::string("/CN=") + name});
      openssl(args);
    }
    const fs::path server_ext = dir.path() / "server.ext";
    std::ofstream(server_ext) << "subjectAltName=DNS:redis.test,IP:127.0.0.1\n"
                                 "extendedKeyUsage=serverAuth\n";
    const fs::path client_ext = dir.path() / "client.ext";
    std::ofstream(client_ext) << "extendedKeyUsage=clientAuth\n";
    // Two steps per certificate: a new key with a signing request, then the first CA's signature
    // on it. The extensions come from the extension file at signing time, so the request need not
    // carry them.
    for (const auto& [cert, key, name, ext] :
         {std::tuple{server, server_key, "redis.test", server_ext},
          std::tuple{client, client_key, "ostrel replica", client_ext}}) {
      const fs::path csr = dir.path() / (std::string(name) + ".csr");
      std::vector<std::string> args = {"req"};
      args.insert(args.end(), ec_key.begin(), ec_key.end());
      args.insert(args.end(), {"-keyout", key.string(), "-out", csr.string(), "-subj",
                               std::string("/CN=") + name});
      openssl(args);
      openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()});
    }
    // An RSA key, unlike the EC keys used for TLS, because it signs tokens rather than
    // connections.
    openssl({"genrsa", "-out", signing.string(), "2048"});
    for (const fs::path& key : {ca_key, other_ca_key, server_key, client_key, signing})
      fs::permissions(key, fs::perms(0600));
  }
};
// Built on first use and shared by all tests of the process, since making the keys is slow. Tests
// must treat the files as read-only; one that needs other permissions works on a copy.
const Pki& pki() {
  static Pki fixture;
  return fixture;
}

// The client certificate is passed in both modes, so a caller need not treat the strict server
// differently; auth_clients alone decides whether the server demands one.
RedisServer::Tls server_tls(bool auth_clients) {
  return RedisServer::Tls{pki().server, pki().server_key, pki().ca,
                          auth_clients, pki().client,     pki().client_key};
}

// A body that is not JSON becomes null instead of an exception, so a caller can check for an
// object and print the service's output.
json::value body_of(const HttpReply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  return ec ? json::value(nullptr) : v;
}

// Gives an array of 32 equal numbers, "[7,7,...,7]" for 7, with a comma before each but the first.
std::string pk_json(int value) {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// With a good certificate the service connects, and a job goes through Redis
// and back: with server authentication only, and with a client certificate
// that the server requires.
TEST(RedisTls, GoodCertificateConnectsAndAJobRoundTrips) {
  for (const bool client_auth : {false, true}) {
    SCOPED_TRACE(client_auth ? "client certificate required" : "server certificate only");
    // A new server for each round, so no job of the first can satisfy the second. It is declared
    // before the service and thus outlives it.
    RedisServer redis(server_tls(client_auth));
    ASSERT_TRUE(redis.running()) << redis.error();
    EnvChanges env = {
        {"OSTREL_REDIS_URL", "rediss://127.0.0.1:" + std::to_string(redis.port())},
        {"OSTREL_REDIS_TLS_CA_FILE", pki().ca.string()},
        {"OSTREL_JWT_SIGNING_KEY_FILE", pki().signing.string()},
        {"OSTREL_DRY_RUN", "true"},
    };
    // The certificate and key are set only in the round that needs them, so the other round shows
    // that a CA file alone is enough.
    if (client_auth) {
      env["OSTREL_REDIS_TLS_CERT_FILE"] = pki().client.string();
      env["OSTREL_REDIS_TLS_KEY_FILE"] = pki().client_key.string();
    }
    Service svc(env);
    ASSERT_TRUE(svc.serving()) << svc.output();
    // Checked before any job is sent, so that the rest of the test is known to run on the Redis
    // store.
    const json::value health = body_of(svc.get("/health"));
    EXPECT_EQ(health.at("store").at("backend"), "redis") << svc.output();
    EXPECT_EQ(health.at("store").at("state"), "available");

    const HttpReply issued = svc.post_json(
        "/api/jwt/generate", R"({"email":"user@example.org","ephemeral_pk":)" + pk_json(7) +
                                 R"(,"user_rand":4919,"expiry_time":1756186040})");
    ASSERT_EQ(issued.status, 200) << issued.body;
    const std::string jwt(body_of(issued).at("jwt_data").at("jwt").as_string());
    // Repeats the key, the random value and the expiry time the token was issued with. The token
    // goes through json::serialize to be quoted as a JSON string.
    const HttpReply submitted =
        svc.post_json("/api/proof/generate", R"({"jwt":)" + json::serialize(json::string(jwt)) +
                                                 R"(,"ephemeral_pk":)" + pk_json(7) +
                                                 R"(,"user_rand":4919,"expiry_time":1756186040})");
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const std::string id(body_of(submitted).at("job_id").as_string());
    std::string phase;
    // Stops at either final phase, so a failed job is reported at once and not after all 500
    // rounds of 20 ms, at least ten seconds.
    for (int i = 0; i < 500 && phase != "completed" && phase != "failed"; ++i) {
      const json::value status = body_of(svc.get("/api/proof/status/" + id));
      ASSERT_TRUE(status.is_object()) << svc.output();
      phase = std::string(status.at("status").as_string());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(phase, "completed") << svc.output();
    // The record is in this Redis, read back over TLS by redis-cli.
    EXPECT_EQ(redis.query({"HGET", "ostrel:job:" + id, "phase"}), "completed");
    const auto out = svc.stop(std::chrono::seconds(30));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0) << svc.output();
  }
}

// A server whose certificate does not match the host, or is signed by a CA
// that is not trusted, and a client certificate the server requires but does
// not get, stop start-up with the reason; so does a client key open to others.
TEST(RedisTls, StartUpRefusals) {
  // Two servers with the same certificate: the first asks nothing of its clients, the second
  // demands a client certificate.
  RedisServer redis(server_tls(false));
  ASSERT_TRUE(redis.running()) << redis.error();
  RedisServer strict(server_tls(true));
  ASSERT_TRUE(strict.running()) << strict.error();
  TempDir tmp;
  const fs::path open_key = tmp.path() / "client-open.key";
  // Opens up a copy, because the original belongs to the shared fixture and other tests need it at
  // 0600.
  fs::copy_file(pki().client_key, open_key);
  fs::permissions(open_key, fs::perms(0644));
  const std::string port = std::to_string(redis.port());
  const std::string strict_port = std::to_string(strict.port());
  // One row per refusal. The cause is a fragment, not the whole report, so a row can leave out the
  // parts of the text it does not care about.
  const struct {
    std::string label, url;
    EnvChanges env;
    std::string cause;  // a text the start-up report holds
  } cases[] = {
      {"wrong host name",
       "rediss://localhost:" + port,
       {{"OSTREL_REDIS_TLS_CA_FILE", pki().ca.string()}},
       "TLS handshake failed: certificate verify failed (SSL routines) (hostname mismatch)"},
      {"unknown CA (CA file)",
       "rediss://127.0.0.1:" + port,
       {{"OSTREL_REDIS_TLS_CA_FILE", pki().other_ca.string()}},
       "TLS handshake failed: certificate verify failed (SSL routines) ("},
      {"unknown CA (system store)",
       "rediss://127.0.0.1:" + port,
       {},
       "TLS handshake failed: certificate verify failed (SSL routines) ("},
      {"client certificate required",
       "rediss://127.0.0.1:" + strict_port,
       {{"OSTREL_REDIS_TLS_CA_FILE", pki().ca.string()}},
       "certificate required"},
      {"client key open to others",
       "rediss://127.0.0.1:" + strict_port,
       {{"OSTREL_REDIS_TLS_CA_FILE", pki().ca.string()},
        {"OSTREL_REDIS_TLS_CERT_FILE", pki().client.string()},
        {"OSTREL_REDIS_TLS_KEY_FILE", open_key.string()}},
       "    0: unprotected Redis TLS key file: " + open_key.string() +
           "\n    1: its permissions 0644 let group or others access it"},
      {"plain Redis protocol on the TLS port",
       "redis://127.0.0.1:" + port,
       {},
       "failed to connect to Redis at redis://127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    EnvChanges env = c.env;
    env["OSTREL_REDIS_URL"] = c.url;
    // A free port for the service's own listener, so that an address already in use cannot be what
    // stops the start-up.
    env["OSTREL_SERVER_BIND_ADDR"] = "127.0.0.1:" + std::to_string(free_port());
    // The service is expected to end by itself with exit code 1; the 30 seconds bound the wait in
    // case it starts up after all.
    const ProcessOutput out =
        run_process({OSTREL_SERVER_BIN}, env, std::chrono::seconds(30), tmp.path());
    EXPECT_EQ(out.exit_code, 1) << c.label << "\n" << out.out << out.err;
    const std::string redacted =
        c.url.starts_with("rediss") ? c.url + "/0" : "redis://127.0.0.1:" + port + "/0";
    // rfind with position 0 can only match at the very start, so this is a prefix test: the report
    // must open with this error.
    EXPECT_EQ(out.err.rfind("Error: failed to connect to Redis at " + redacted, 0), 0u)
        << c.label << "\n"
        << out.err;
    EXPECT_NE(out.err.find(c.cause), std::string::npos) << c.label << "\n" << out.err;
    // The refusal has to come before the service announces its start.
    EXPECT_EQ(out.out.find("starting ostrel-server"), std::string::npos) << c.label;
  }
}

}  // namespace
