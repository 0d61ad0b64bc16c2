#pragma once
// POST /api/jwt/generate: issues a test login token.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ostrel/server/http_server.hpp"
#include "ostrel/server/state.hpp"

namespace ostrel::server {

// Reads the body as the nonce form ({"nonce", "sub_id"?}) or, failing that,
// the component form ({"email", "ephemeral_pk", "user_rand", "expiry_time"}),
// issues the token and answers {"success":true,"jwt_data":{...}}. Issuance
// failures answer 500 with their message.
boost::asio::awaitable<Response> generate_jwt(std::shared_ptr<ServerState> state, Request request);

}  // namespace ostrel::server
