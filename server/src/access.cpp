/*
 * Decides whether a request may use the API by its bearer token. The accepted tokens come from a
 * text file named by an environment variable; each token line is checked and only its SHA-256
 * digest is stored, so the token set itself holds no token text. For a request, the Authorization
 * value is split into scheme and token, the token is hashed, and its digest is compared with the
 * stored ones. A refusal comes back as a finished 401 response, while an empty result means that
 * the request may go on.
 */
#include "ostrel/server/access.hpp"

#include <unistd.h>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <string>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"
#include "ostrel/server/api/handler_support.hpp"

namespace ostrel::server {

namespace {

constexpr std::string_view kTokensFileVar = "OSTREL_API_TOKENS_FILE";
constexpr std::size_t kMaxTokensFileSize = 1024 * 1024;
constexpr std::string_view kBlanks = " \t\r";

std::array<std::uint8_t, 32> digest_of(std::string_view token) {
  return ostrel::core::sha256(
      {std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())});
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// The bearer token syntax: token characters, then any number of '='.
bool is_bearer_token(std::string_view token) {
  // At least one token character must precede the padding: "ab==" passes, "==" stops with i at 0,
  // and "a=b" fails the last test with i at 2 of 3.
  std::size_t i = 0;
  while (i < token.size() && is_token_char(token[i])) ++i;
  if (i == 0) return false;
  while (i < token.size() && token[i] == '=') ++i;
  return i == token.size();
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  // Blank text has no first character to keep; leaving here means both positions below are real
  // indexes.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A text buffer that is wiped when it goes away.
struct WipedText {
  std::string text;
  // Covers the whole buffer, not just the bytes that were read. A plain memset just before
  // destruction could be optimized away, which OPENSSL_cleanse prevents.
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

Response unauthorized(std::string message, bool invalid_token) {
  Response response = error_response(ApiError{std::move(message), 401});
  response.headers.emplace_back("WWW-Authenticate",
                                invalid_token ? R"(Bearer error="invalid_token")" : "Bearer");
  return response;
}

}  // namespace

ostrel::Result<ApiTokens> ApiTokens::parse(std::string_view text) {
  ApiTokens tokens;
  std::size_t start = 0;
  std::size_t line = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++line;
    const std::string_view token = trim(text.substr(start, end - start));
    // If the last line has no newline, end equals text.size(), so start lands beyond it and the
    // loop ends.
    start = end + 1;
    if (token.empty() || token.front() == '#') continue;
    if (token.size() < kMinApiTokenLength || !is_bearer_token(token)) {
      // The message gives the line number and not the token, which keeps the secret out of error
      // output. One bad line rejects the entire file.
      return ostrel::invalid_argument(
          fmt::format("line {}: a token must be at least {} characters among letters, digits and "
                      "\"-._~+/\", optionally followed by \"=\"",
                      line, kMinApiTokenLength));
    }
    tokens.digests_.push_back(digest_of(token));
  }
  if (tokens.digests_.empty()) return ostrel::invalid_argument("no token in the file");
  return tokens;
}

bool ApiTokens::accepts(std::string_view token) const {
  const auto presented = digest_of(token);
  // Stays 1 until a digest matches, then stays 0: mismatch, match, mismatch gives 1, 0, 0. The
  // loop has no early exit, so its duration does not show which entry matched, and an empty set
  // accepts nothing.
  int differs = 1;
  for (const auto& digest : digests_) {
    const int mismatch = CRYPTO_memcmp(presented.data(), digest.data(), digest.size()) != 0;
    differs &= mismatch;
  }
  return differs == 0;
}

ostrel::Result<ApiTokens> load_api_tokens_file(const std::filesystem::path& path) {
  OSTREL_ASSIGN_OR_RETURN(const int fd, ostrel::core::open_private_file(path, "API token file"));
  WipedText buffer;
  // The extra byte tells a file of exactly the maximum size from a larger one. Sizing the buffer
  // once also avoids a reallocation that would leave an unwiped copy behind.
  buffer.text.resize(kMaxTokensFileSize + 1);
  const auto read = ostrel::core::read_full(fd, std::span(buffer.text.data(), buffer.text.size()));
  ::close(fd);
  if (!read) {
    return ostrel::failed_precondition("failed to read API token file: " + path.string(),
                                       ostrel::os_error(read.error()));
  }
  const auto invalid = [&](ostrel::Error cause) {
    return ostrel::failed_precondition("invalid API token file: " + path.string(),
                                       std::move(cause));
  };
  if (*read > kMaxTokensFileSize) return invalid(ostrel::Error("the file is larger than 1 MiB"));
  auto tokens = ApiTokens::parse(std::string_view(buffer.text.data(), *read));
  if (!tokens) return invalid(std::move(tokens).error());
  return tokens;
}

ostrel::Result<std::optional<ApiTokens>> api_tokens_from_env(const ostrel::core::EnvLookup& env) {
  const std::optional<std::string> file = env(kTokensFileVar);
  // An unset variable is a success without a token set; a set variable whose file cannot be loaded
  // is an error.
  if (!file) return std::optional<ApiTokens>();
  OSTREL_ASSIGN_OR_RETURN(ApiTokens tokens, load_api_tokens_file(*file));
  return std::optional<ApiTokens>(std::move(tokens));
}

bool is_api_path(std::string_view path) noexcept {
  // The slash in the prefix keeps paths such as "/apix" out.
  return path == "/api" || path.starts_with("/api/");
}

std::optional<Response> check_bearer(const ApiTokens& tokens,
                                     std::optional<std::string_view> authorization) {
  constexpr std::string_view kScheme = "bearer";
  if (!authorization || authorization->empty()) {
    return unauthorized("missing API token: send it as `Authorization: Bearer <token>`", false);
  }
  const std::string_view value = *authorization;
  // The size test comes first so that the index is in range. The loop then compares the scheme
  // without regard to ASCII case, so "BEARER x" is accepted as well.
  bool bearer = value.size() > kScheme.size() && value[kScheme.size()] == ' ';
  for (std::size_t i = 0; bearer && i < kScheme.size(); ++i) {
    const char c = value[i];
    bearer = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kScheme[i];
  }
  if (!bearer) {
    return unauthorized("missing API token: send it as `Authorization: Bearer <token>`", false);
  }
  const std::string_view token = trim(value.substr(kScheme.size() + 1));
  if (!is_bearer_token(token) || !tokens.accepts(token)) {
    return unauthorized("invalid API token", true);
  }
  return std::nullopt;
}

}  // namespace ostrel::server
