#pragma once
// Bearer tokens for the API (OSTREL_API_TOKENS_FILE). When configured, every
// request under /api/ must carry "Authorization: Bearer <token>" with one of
// the file's tokens; the probes (/health, /ready, /metrics*) stay open.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/core/env.hpp"
#include "ostrel/core/error.hpp"
#include "ostrel/server/http_server.hpp"

namespace ostrel::server {

// The shortest token accepted in the file: shorter ones are guessable.
inline constexpr std::size_t kMinApiTokenLength = 16;

// The tokens of the file, kept only as SHA-256 digests.
class ApiTokens {
 public:
  // Parses the file's text: one token per line; blanks around a token (spaces,
  // tabs, a trailing carriage return) are dropped; empty lines and lines
  // whose first non-blank character is '#' are ignored. A token is at least
  // kMinApiTokenLength characters of the bearer token alphabet (letters,
  // digits, "-._~+/", then optional trailing "="). Errors (invalid argument)
  // name the line, never its text: "line {n}: a token must be ...", "no
  // token in the file".
  [[nodiscard]] static ostrel::Result<ApiTokens> parse(std::string_view text);

  // Whether `token` is one of the tokens. Compares digests in constant time
  // and looks at every token whatever the outcome, so that the time taken
  // says nothing about the tokens.
  [[nodiscard]] bool accepts(std::string_view token) const;
  [[nodiscard]] std::size_t size() const noexcept { return digests_.size(); }

 private:
  std::vector<std::array<std::uint8_t, 32>> digests_;
};

// Reads the file, refusing it unread unless it is private to the service's
// user (ostrel::core::open_private_file). Errors: "failed to read API token
// file: {path}", "unprotected API token file: {path}", "invalid API token
// file: {path}" (kFailedPrecondition), each with the reason as cause.
[[nodiscard]] ostrel::Result<ApiTokens> load_api_tokens_file(const std::filesystem::path& path);

// Start-up step: the tokens of OSTREL_API_TOKENS_FILE, nullopt when it is unset.
[[nodiscard]] ostrel::Result<std::optional<ApiTokens>> api_tokens_from_env(
    const ostrel::core::EnvLookup& env);

// Whether a request path is under the API and needs a token when tokens are configured.
[[nodiscard]] bool is_api_path(std::string_view path) noexcept;

// The answer to a request under /api/ given its Authorization header value
// (nullopt when absent): nullopt when the request may go on, or 401 with the
// JSON envelope and "WWW-Authenticate: Bearer" (with error="invalid_token"
// when a credential was given but is not accepted).
[[nodiscard]] std::optional<Response> check_bearer(const ApiTokens& tokens,
                                                   std::optional<std::string_view> authorization);

}  // namespace ostrel::server
