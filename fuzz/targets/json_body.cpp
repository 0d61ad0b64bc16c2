// Fuzz target: request bodies of the two JSON endpoints. The first byte picks
// the endpoint (even: token issuance, odd: proof submission); the rest is the
// body, handed to the endpoint's handler as the HTTP layer would.
//
// Properties: the body's syntax is refused exactly when Boost.JSON finds no
// complete first value in it (an array or object within 128 levels; bodies
// with numbers beyond the double range are not compared); every answer has a
// status the endpoint may give, with
// a JSON body where it says so; an issued token carries a valid RS256
// signature under the test key (checked with OpenSSL) and the nonce or
// e-mail subject asked for; a submission answer names a job the store holds.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/uuid.hpp"
#include "ostrel/login/signing_key.hpp"
#include "ostrel/server/api/jwt.hpp"
#include "ostrel/server/api/proof.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

struct Harness {
  Harness() {
    auto cfg = std::make_shared<ostrel::server::ServerConfig>();
    // Jobs fail at once on a workspace that cannot exist: this target is
    // about the bodies, not the pipeline.
    cfg->workspace_root = "/dev/null/ostrel-fuzz-workspace";
    cfg->templates_root = "/dev/null/ostrel-fuzz-templates";
    cfg->artifacts_root = "/dev/null/ostrel-fuzz-artifacts";
    cfg->dry_run = true;
    cfg->default_authority_account.fill(0xFF);
    config = cfg;
    modulus = ostrel::login::testkit::test_signing_key().modulus();
  }
  std::shared_ptr<const ostrel::server::ServerConfig> config;
  ostrel::login::Bytes modulus;
};

Harness& harness() {
  static Harness h;
  return h;
}

// Whether any number in `value` is beyond the double range (Boost.JSON reads
// those as infinities; the service refuses them).
bool has_infinity(const json::value& value) {
  if (value.is_double()) return !std::isfinite(value.get_double());
  if (value.is_array()) {
    for (const auto& v : value.get_array())
      if (has_infinity(v)) return true;
  }
  if (value.is_object()) {
    for (const auto& m : value.get_object())
      if (has_infinity(m.value())) return true;
  }
  return false;
}

// Whether the body starts with a JSON value the service must accept, as
// Boost.JSON reads it: the first complete value (what follows is not
// examined), at most 128 levels deep, every number within the double range
// (bodies with numbers beyond it are not compared).
// Only bodies whose first value is an array or object are compared: after a
// top-level number the two differ on purpose ("01" is refused as an invalid
// number rather than read as 0 followed by text that is not examined).
std::optional<bool> valid_first_value(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (body[first] != '{' && body[first] != '[')) {
    return std::nullopt;
  }
  // Boost.JSON 1.81 converts numbers with large exponents unreliably (both
  // "0e400" as infinite and "11e4001" as finite): numbers with an exponent or
  // of more than 300 digits leave the body uncompared.
  std::size_t digits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool digit = body[i] >= '0' && body[i] <= '9';
    digits = digit ? digits + 1 : 0;
    if (digits > 300) return std::nullopt;
    if ((body[i] == 'e' || body[i] == 'E') && i > 0 &&
        ((body[i - 1] >= '0' && body[i - 1] <= '9') || body[i - 1] == '.')) {
      return std::nullopt;
    }
  }
  json::parse_options options;
  options.max_depth = 128;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return false;
  if (has_infinity(parser.release())) return std::nullopt;
  return true;
}

bool is_syntax_rejection(const ostrel::server::Response& response) {
  return response.status == 400 &&
         response.body.starts_with("Failed to parse the request body as JSON: ");
}

ostrel::server::Response run(asio::io_context& io,
                             asio::awaitable<ostrel::server::Response> handler) {
  std::optional<ostrel::server::Response> response;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(handler), [&](std::exception_ptr e, ostrel::server::Response r) {
    failure = e;
    response = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  FUZZ_CHECK(response.has_value(), "the handler did not finish");
  return std::move(*response);
}

json::object json_answer(const ostrel::server::Response& response) {
  FUZZ_CHECK(response.content_type == "application/json", "answer is not JSON");
  boost::system::error_code ec;
  json::value value = json::parse(response.body, ec);
  FUZZ_CHECK(!ec && value.is_object(), "JSON answer does not parse: " + response.body);
  return value.as_object();
}

void check_answer(const ostrel::server::Response& response, bool proof) {
  switch (response.status) {
    case 200:
    case 500: {
      const json::object answer = json_answer(response);
      FUZZ_CHECK(answer.at("success").as_bool() == (response.status == 200), response.body);
      break;
    }
    case 400:
      // JSON syntax (plain text) or a refused value (the JSON envelope).
      if (response.content_type == "application/json") {
        FUZZ_CHECK(!json_answer(response).at("success").as_bool(), response.body);
      } else {
        FUZZ_CHECK(response.body.starts_with("Failed to parse the request body as JSON: "),
                   response.body);
      }
      break;
    case 422:
      FUZZ_CHECK(
          response.body.starts_with("Failed to deserialize the JSON body into the target type: "),
          response.body);
      break;
    default:
      FUZZ_CHECK(false, "unexpected status " + std::to_string(response.status) + " for " +
                            (proof ? "proof submission" : "token issuance"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  const bool proof = (data[0] & 1) != 0;
  const std::string body(ostrel::fuzz::as_text(data + 1, size - 1));

  asio::io_context io;
  const auto state = std::make_shared<ostrel::server::ServerState>(
      h.config, ostrel::server::make_memory_store(h.config, &ostrel::UtcTime::now),
      ostrel::login::testkit::test_signing_key());
  ostrel::server::Request request;
  request.method = ostrel::server::Method::kPost;
  request.content_type = "application/json";
  request.body = body;
  if (!proof) {
    request.target = request.path = "/api/jwt/generate";
    const auto response = run(io, ostrel::server::generate_jwt(state, request));
    check_answer(response, false);
    if (const auto valid = valid_first_value(body)) {
      FUZZ_CHECK(is_syntax_rejection(response) != *valid,
                 "the body's syntax is judged unlike Boost.JSON: " + response.body);
    }
    if (response.status != 200) return 0;
    ostrel::fuzz::note_accepted();
    const json::object issued = json_answer(response).at("jwt_data").as_object();
    const std::string jwt(issued.at("jwt").as_string());
    FUZZ_CHECK(ostrel::login::testkit::verify_rs256(jwt, h.modulus), "bad signature: " + jwt);
    const std::string payload = ostrel::login::testkit::token_part(jwt, 1);
    boost::system::error_code ec;
    const json::value claims = json::parse(payload, ec);
    FUZZ_CHECK(!ec, "issued payload does not parse: " + payload);
    FUZZ_CHECK(claims.at("nonce") == issued.at("nonce"), payload);
    FUZZ_CHECK(claims.at("sub") == issued.at("sub_id"), payload);
    return 0;
  }
  request.target = request.path = "/api/proof/generate";
  const ostrel::server::JobContext jobs{state, {io.get_executor(), io.get_executor()}};
  const auto response = run(io, ostrel::server::generate_proof(jobs, request));
  check_answer(response, true);
  if (const auto valid = valid_first_value(body)) {
    FUZZ_CHECK(is_syntax_rejection(response) != *valid,
               "the body's syntax is judged unlike Boost.JSON: " + response.body);
  }
  if (response.status != 200) return 0;
  ostrel::fuzz::note_accepted();
  const std::string id(json_answer(response).at("job_id").as_string());
  const auto uuid = ostrel::Uuid::parse(id);
  FUZZ_CHECK(uuid.has_value() && uuid->to_string() == id, "bad job id " + id);
  io.restart();
  std::optional<ostrel::server::JobRecord> record;
  asio::co_spawn(
      io, state->get_job(*uuid),
      [&](std::exception_ptr, ostrel::Result<std::optional<ostrel::server::JobRecord>> r) {
        if (r) record = std::move(*r);
      });
  io.run();
  FUZZ_CHECK(record.has_value(), "the store does not hold job " + id);
  return 0;
}
