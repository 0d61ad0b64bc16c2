/*
 * Serves token requests: a JSON body in one of two forms is read, turned into the inputs of the
 * issuing library and answered with the token data. The body is matched against the nonce form
 * first and the component form second, and the variant that results decides which generator is
 * called. A body that fits neither form is answered with the body reader's own response, while
 * failures during issuance become API errors first. A token is counted in the telemetry only after
 * it has been issued.
 */
#include "ostrel/server/api/jwt.hpp"

#include <optional>

#include "ostrel/login/token.hpp"
#include "ostrel/server/api/handler_support.hpp"

namespace ostrel::server {

namespace {

struct NoncePayload {
  std::string nonce;
  // Unset when the field is absent or null; a present empty string stays set.
  std::optional<std::string> sub_id;
};

struct ComponentPayload {
  std::string email;
  std::vector<std::uint64_t> ephemeral_pk;
  // Still in the form the client chose; issue turns it into a byte string of fixed length.
  IntOrBytes user_rand;
  IntOrBytes expiry_time;
};

using JwtGeneratePayload = std::variant<NoncePayload, ComponentPayload>;

std::expected<NoncePayload, TypeError> read_nonce_form(const Value& doc) {
  // Held apart from out so that a missing nonce can be told from an empty one, which is accepted
  // here and fails only in issue.
  std::optional<std::string> nonce;
  NoncePayload out;
  auto walked =
      visit_fields(doc, "NoncePayload", {"nonce", "sub_id"},
                   [&](std::string_view name, const Value& value) -> std::optional<TypeError> {
                     if (name == "nonce") {
                       auto s = read_string(value, "nonce");
                       if (!s) return s.error();
                       nonce = std::move(*s);
                     } else if (value.kind() != Value::Kind::kNull) {
                       auto s = read_string(value, "sub_id");
                       if (!s) return s.error();
                       out.sub_id = std::move(*s);
                     }
                     return std::nullopt;
                   });
  if (!walked) return std::unexpected(walked.error());
  if (!nonce) return std::unexpected(missing_field(doc, "nonce"));
  out.nonce = std::move(*nonce);
  return out;
}

std::expected<ComponentPayload, TypeError> read_component_form(const Value& doc) {
  std::optional<std::string> email;
  std::optional<std::vector<std::uint64_t>> ephemeral_pk;
  std::optional<IntOrBytes> user_rand, expiry_time;
  auto walked =
      visit_fields(doc, "ComponentPayload", {"email", "ephemeral_pk", "user_rand", "expiry_time"},
                   [&](std::string_view name, const Value& value) -> std::optional<TypeError> {
                     if (name == "email") {
                       auto s = read_string(value, "email");
                       if (!s) return s.error();
                       email = std::move(*s);
                     } else if (name == "ephemeral_pk") {
                       auto v = read_u64_array(value, "ephemeral_pk");
                       if (!v) return v.error();
                       ephemeral_pk = std::move(*v);
                     } else {
                       // The remaining two names share this branch, so a name added to the list
                       // above needs its own branch or it would be stored as expiry_time.
                       auto v = read_int_or_bytes(value, std::string(name));
                       if (!v) return v.error();
                       (name == "user_rand" ? user_rand : expiry_time) = std::move(*v);
                     }
                     return std::nullopt;
                   });
  if (!walked) return std::unexpected(walked.error());
  if (!email) return std::unexpected(missing_field(doc, "email"));
  if (!ephemeral_pk) return std::unexpected(missing_field(doc, "ephemeral_pk"));
  if (!user_rand) return std::unexpected(missing_field(doc, "user_rand"));
  if (!expiry_time) return std::unexpected(missing_field(doc, "expiry_time"));
  return ComponentPayload{std::move(*email), std::move(*ephemeral_pk), std::move(*user_rand),
                          std::move(*expiry_time)};
}

// The two forms are tried in order; neither reason is reported.
std::expected<JwtGeneratePayload, TypeError> read_payload(const Value& doc) {
  // A body that satisfies both readers becomes a nonce request, since the first match ends the
  // search.
  if (auto nonce = read_nonce_form(doc)) return JwtGeneratePayload{std::move(*nonce)};
  if (auto component = read_component_form(doc)) return JwtGeneratePayload{std::move(*component)};
  return std::unexpected(TypeError{
      "", "data did not match any variant of untagged enum JwtGeneratePayload", doc.end()});
}

// Fills the login inputs by moving out of its own copy of the payload, then lets one of the two
// generators produce the token. Both results pass through the same error mapping at the end.
ApiResult<ostrel::login::JwtResponseData> issue(const ostrel::login::SigningKey* key,
                                                JwtGeneratePayload payload) {
  ostrel::Result<ostrel::login::JwtResponseData> issued;
  if (auto* nonce = std::get_if<NoncePayload>(&payload)) {
    // The sub_id view points into payload, which outlives the call.
    issued = ostrel::login::generate_jwt_from_nonce(
        key, nonce->nonce,
        nonce->sub_id ? std::optional<std::string_view>(*nonce->sub_id) : std::nullopt);
  } else {
    auto& c = std::get<ComponentPayload>(payload);
    ostrel::login::LoginInputs inputs;
    // Each of these macros returns at the first value that cannot be given its fixed length, so
    // the generator is reached only when all three are set.
    OSTREL_ASSIGN_OR_RETURN(inputs.ephemeral_pk, fixed_bytes<ostrel::login::kEphemeralPkLength>(
                                                     "ephemeral_pk", std::move(c.ephemeral_pk)));
    OSTREL_ASSIGN_OR_RETURN(inputs.user_rand, fixed_bytes<ostrel::login::kUserRandLength>(
                                                  "user_rand", std::move(c.user_rand)));
    OSTREL_ASSIGN_OR_RETURN(inputs.expiry_time, fixed_bytes<ostrel::login::kExpiryTimeLength>(
                                                    "expiry_time", std::move(c.expiry_time)));
    inputs.email = std::move(c.email);
    issued = ostrel::login::generate_jwt_from_login(key, std::move(inputs));
  }
  // The byte strings above are the client's input (400); whatever fails in
  // the issuance itself, an empty nonce included, answers 500.
  if (!issued) return std::unexpected(to_api_error(issued.error(), ErrorSite::kTokenIssuance));
  return std::move(*issued);
}

}  // namespace

boost::asio::awaitable<Response> generate_jwt(std::shared_ptr<ServerState> state, Request request) {
  // On failure this holds a finished Response, unlike issue, whose ApiError still has to be
  // rendered.
  auto payload = read_json_body<JwtGeneratePayload>(request.body, read_payload);
  if (!payload) co_return std::move(payload.error());
  auto issued = issue(state->signing_key(), std::move(*payload));
  if (!issued) co_return error_response(issued.error());
  state->telemetry().token_issued(issued->mode);
  co_return success_response({{"jwt_data", issued->to_json()}});
}

}  // namespace ostrel::server
