#pragma once
// What the API handlers share: the error value, the response envelope, the
// numeric forms of short byte strings and their conversions, and the
// framework's reading of bodies, path segments and queries.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "ostrel/core/error.hpp"
#include "ostrel/core/uuid.hpp"
#include "ostrel/login/login.hpp"
#include "ostrel/server/api/json_reader.hpp"
#include "ostrel/server/http_server.hpp"

namespace ostrel::server {

// The error of every API handler: a message for the client and its status.
// Handlers make it from an ostrel::Error with to_api_error, so that the
// status always follows the error's kind.
struct ApiError {
  std::string message;
  std::uint16_t status = 500;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Where an error is answered, for the endpoints that answer some kinds
// otherwise than the map.
enum class ErrorSite : std::uint8_t {
  kAny,            // the map as it is
  kTokenIssuance,  // POST /api/jwt/generate, the issuance itself: 500 whatever the kind
  kJobLookup,      // GET /api/proof/status/:job_id: a job that does not exist is 400
};

// The HTTP status of an error by its kind: the client's input 400, missing
// things 404, unavailable resources and cancelled work 503; the deployment's
// and the service's own faults 500 (a missing signing key, an internal
// fault), and so is an error nobody classified. `site` applies an endpoint's
// exception. This is the only place where a kind becomes a status.
[[nodiscard]] std::uint16_t status_for(ostrel::ErrorCode code, ErrorSite site = ErrorSite::kAny);
// The error's outermost message with the status of its kind.
[[nodiscard]] ApiError to_api_error(const ostrel::Error& error, ErrorSite site = ErrorSite::kAny);

// {"success":false,"error":message} with the error's status.
[[nodiscard]] Response error_response(const ApiError& error);
// 200 with {"success":true, ...members of `body` in order}.
[[nodiscard]] Response success_response(boost::json::object body);

// A short byte string given as one unsigned integer or as a list of them.
struct IntOrBytes {
  std::variant<std::uint64_t, std::vector<std::uint64_t>> value;
};

// Reads an IntOrBytes: an unsigned 64-bit integer first, then an array of
// them; otherwise "data did not match any variant of untagged enum IntOrBytes".
[[nodiscard]] std::expected<IntOrBytes, TypeError> read_int_or_bytes(const Value& node,
                                                                     std::string path);

// One byte per element after the length check (first) and the 0..255 check
// (both invalid arguments).
[[nodiscard]] ApiResult<std::vector<std::uint8_t>> vec_u64_to_u8(std::string_view name,
                                                                 std::vector<std::uint64_t> values,
                                                                 std::size_t expected_length);
// Lists go through vec_u64_to_u8; an integer gives its 8 big-endian bytes
// (only an 8-byte length is supported for integers: an internal error otherwise).
[[nodiscard]] ApiResult<std::vector<std::uint8_t>> int_or_bytes_to_vec(std::string_view name,
                                                                       IntOrBytes value,
                                                                       std::size_t expected_length);

// A field of exactly N bytes: vec_u64_to_u8 with length N, as a fixed-size
// value, so that nothing after the request checks its length again.
template <std::size_t N>
[[nodiscard]] ApiResult<ostrel::login::ByteArray<N>> fixed_bytes(
    std::string_view name, std::vector<std::uint64_t> values) {
  auto bytes = vec_u64_to_u8(name, std::move(values), N);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  ostrel::login::ByteArray<N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  return out;
}
// Likewise for int_or_bytes_to_vec.
template <std::size_t N>
[[nodiscard]] ApiResult<ostrel::login::ByteArray<N>> fixed_bytes(std::string_view name,
                                                                 IntOrBytes value) {
  auto bytes = int_or_bytes_to_vec(name, std::move(value), N);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  ostrel::login::ByteArray<N> out{};
  std::copy_n(bytes->begin(), N, out.begin());
  return out;
}

// Framework rejections (plain-text bodies).
[[nodiscard]] Response json_syntax_rejection(const SyntaxError& error);
[[nodiscard]] Response json_type_rejection(const TypeError& error);

// Reads a JSON body as a payload with `read`, answering the framework's
// rejections (400 syntax, 422 fit) itself.
template <class Payload, class Reader>
std::expected<Payload, Response> read_json_body(std::string_view body, Reader read) {
  const auto document = parse(body);
  if (!document) return std::unexpected(json_syntax_rejection(document.error()));
  auto payload = read(*document);
  if (!payload) return std::unexpected(json_type_rejection(payload.error()));
  return std::move(*payload);
}

// The ":job_id" segment (percent-decoded) as a UUID, or 400 "Invalid URL: ..."
// (the description as valid UTF-8 without control characters).
[[nodiscard]] std::expected<ostrel::Uuid, Response> read_job_id(std::string_view segment);

// Percent-decoding of URL components; with `plus_is_space`, '+' becomes ' '
// (form encoding). Invalid escapes are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space);

}  // namespace ostrel::server
