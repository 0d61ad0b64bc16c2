/*
 * Holds the common steps between a request's raw input and the API's replies. Internal errors are
 * mapped to an HTTP status and wrapped in a JSON body with a "success" flag, while rejections of
 * malformed JSON or of a bad job id are plain text. On the input side, a field given as an integer
 * or as an array of integers is first read into IntOrBytes and then turned into bytes of the
 * length the caller expects. Path segments are percent-decoded before they are parsed.
 */
#include "ostrel/server/api/handler_support.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "ostrel/core/json.hpp"
#include "ostrel/core/text.hpp"

namespace ostrel::server {

namespace json = boost::json;

// The site is looked at first and may settle the status alone: token issuance gives 500 for any
// code, and a job lookup turns "not found" into 400. Otherwise the general map applies, with 500
// for the codes it does not single out.
std::uint16_t status_for(ostrel::ErrorCode code, ErrorSite site) {
  using ostrel::ErrorCode;
  // The endpoints' own exceptions to the map below.
  switch (site) {
    case ErrorSite::kTokenIssuance:
      return 500;
    case ErrorSite::kJobLookup:
      if (code == ErrorCode::kNotFound) return 400;
      break;
    case ErrorSite::kAny:
      break;
  }
  switch (code) {
    case ErrorCode::kInvalidArgument:
      return 400;
    case ErrorCode::kNotFound:
      return 404;
    case ErrorCode::kUnavailable:
    case ErrorCode::kCancelled:
      return 503;
    case ErrorCode::kFailedPrecondition:
    case ErrorCode::kInternal:
    case ErrorCode::kUnknown:
      break;
  }
  return 500;
}

ApiError to_api_error(const ostrel::Error& error, ErrorSite site) {
  return ApiError{error.message(), status_for(error.code(), site)};
}

namespace {

std::unexpected<ApiError> api_failure(ostrel::ErrorCode code, std::string message) {
  return std::unexpected(to_api_error(ostrel::Error(code, std::move(message))));
}

}  // namespace

Response error_response(const ApiError& error) {
  json::object body;
  body["success"] = false;
  body["error"] = error.message;
  return Response::json(ostrel::core::to_compact(body), error.status);
}

Response success_response(json::object members) {
  json::object body;
  // Room for the members and the "success" entry, so the object does not grow while it is filled.
  body.reserve(members.size() + 1);
  body["success"] = true;
  for (auto& member : members) body[member.key()] = std::move(member.value());
  return Response::json(ostrel::core::to_compact(body));
}

// Tries the integer form, then the array form. Both attempts get a copy of the path because the
// final error still needs it; their own errors are dropped in favour of one message for both
// forms.
std::expected<IntOrBytes, TypeError> read_int_or_bytes(const Value& node, std::string path) {
  if (auto n = read_u64(node, path)) return IntOrBytes{*n};
  if (auto list = read_u64_array(node, path)) return IntOrBytes{std::move(*list)};
  return std::unexpected(TypeError{
      std::move(path), "data did not match any variant of untagged enum IntOrBytes", node.end()});
}

ApiResult<std::vector<std::uint8_t>> vec_u64_to_u8(std::string_view name,
                                                   std::vector<std::uint64_t> values,
                                                   std::size_t expected_length) {
  if (values.size() != expected_length) {
    return api_failure(
        ostrel::ErrorCode::kInvalidArgument,
        fmt::format("Field `{}` length must be {}, got {}", name, expected_length, values.size()));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(values.size());
  for (const std::uint64_t v : values) {
    // The range must be checked before the cast, which would otherwise silently turn 256 into 0.
    if (v > 255) {
      return api_failure(ostrel::ErrorCode::kInvalidArgument,
                         fmt::format("Field `{}` must contain integers between 0 and 255", name));
    }
    bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

ApiResult<std::vector<std::uint8_t>> int_or_bytes_to_vec(std::string_view name, IntOrBytes value,
                                                         std::size_t expected_length) {
  if (auto* list = std::get_if<std::vector<std::uint64_t>>(&value.value)) {
    return vec_u64_to_u8(name, std::move(*list), expected_length);
  }
  if (expected_length != 8) {
    // Only the callers' choice of length leads here: the service's own fault.
    return api_failure(ostrel::ErrorCode::kInternal,
                       fmt::format("Field `{}` only supports 8-byte integer representation", name));
  }
  const std::uint64_t n = std::get<std::uint64_t>(value.value);
  std::vector<std::uint8_t> bytes(8);
  // Most significant byte first: 258 gives six zero bytes, then 1 (shift 8) and 2 (shift 0).
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return bytes;
}

Response json_syntax_rejection(const SyntaxError& error) {
  return Response::text(400, "Failed to parse the request body as JSON: " + error.description);
}

Response json_type_rejection(const TypeError& error) {
  return Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + error.describe());
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits
// after it is copied unchanged rather than reported. The result is never longer than the input.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. The index then moves over the two digits, and
      // the loop's own step passes the '%'.
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<ostrel::Uuid, Response> read_job_id(std::string_view segment) {
  // A '+' in a path segment stands for itself, so it is not turned into a space.
  const std::string decoded = percent_decode(segment, false);
  auto id = ostrel::Uuid::parse(decoded);
  // The description quotes the decoded segment, which may hold any bytes.
  if (!id) {
    return std::unexpected(
        Response::text(400, "Invalid URL: " + ostrel::core::displayable(id.error().message())));
  }
  return *id;
}

}  // namespace ostrel::server
