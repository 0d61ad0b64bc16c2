/*
 * Loads sets of RSA public keys in JWKS form and chooses the key that belongs to a token. Every
 * key in a set is checked for type, use, size and exponent, and one faulty key refuses the whole
 * set, so a loaded set holds usable keys with distinct ids. Text reaches that check directly
 * through from_jwks or from a file, whose path can come from the environment. select_token_key
 * then looks up the kid of a token header in the set and falls back to the local signing key when
 * there is no match.
 */
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <system_error>

#include "ostrel/core/fs.hpp"
#include "ostrel/login/issuer_keys.hpp"

namespace ostrel::login {

namespace {

namespace json = boost::json;

// The limit itself is allowed: a file of 1048576 bytes passes and one more byte is refused.
constexpr std::uintmax_t kMaxJwksFileSize = 1024 * 1024;
constexpr std::size_t kModulusBytes = kSigningKeyBits / 8;

// Members that only a private key has (RFC 7518, section 6.3.2).
constexpr std::string_view kPrivateMembers[] = {"d", "p", "q", "dp", "dq", "qi", "oth"};

// A short, printable rendering of a JSON value for messages.
std::string shown(const json::value& value) {
  // Longer texts are cut to 37 characters plus three dots, 40 in total. The count includes the
  // quotes that serialization adds to a string.
  std::string text = json::serialize(value);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// A string member, or nullptr when absent; a member of another type is a fault.
ostrel::Result<const json::string*> string_member(const json::object& key, std::string_view name) {
  // Three outcomes have to be told apart: a pointer, a successful nullptr for an absent member,
  // and an error. The pointer leads into the parsed document and is valid only while that lives.
  const json::value* value = key.if_contains(name);
  if (value == nullptr) return nullptr;
  if (!value->is_string()) return ostrel::fail(fmt::format("\"{}\" must be a string", name));
  return &value->get_string();
}

// The base64url member `name` decoded, without leading zero bytes.
ostrel::Result<Bytes> unsigned_member(const json::object& key, std::string_view name) {
  // Unlike string_member, this treats an absent member as an error, because a key can't do without
  // its numbers.
  OSTREL_ASSIGN_OR_RETURN(const json::string* text, string_member(key, name));
  if (text == nullptr) return ostrel::fail(fmt::format("\"{}\" is missing", name));
  auto decoded = decode_base64(std::string_view(text->data(), text->size()));
  if (!decoded) {
    return ostrel::fail(
        fmt::format("\"{}\" is not base64url: {}", name, decoded.error().message()));
  }
  Bytes bytes = std::move(*decoded);
  // Some encoders put a zero byte in front of a number. Dropping it makes 00 01 00 01 equal to 01
  // 00 01 and lets the size check count real bits. A value of zeros alone ends up empty, which the
  // callers handle.
  const auto first = std::ranges::find_if(bytes, [](std::uint8_t b) { return b != 0; });
  bytes.erase(bytes.begin(), first);
  return bytes;
}

// Checks one key object; the fault without the key's name.
ostrel::Result<IssuerKey> read_key(const json::object& key) {
  // The type comes first because the members n and e checked further down are those of an RSA key.
  OSTREL_ASSIGN_OR_RETURN(const json::string* kty, string_member(key, "kty"));
  if (kty == nullptr) return ostrel::fail("\"kty\" is missing");
  if (*kty != "RSA") {
    return ostrel::fail(fmt::format("\"kty\" must be \"RSA\", found {}", shown(*kty)));
  }
  OSTREL_ASSIGN_OR_RETURN(const json::string* kid, string_member(key, "kid"));
  if (kid == nullptr || kid->empty()) {
    return ostrel::fail("\"kid\" is missing (tokens select their key by it)");
  }
  OSTREL_ASSIGN_OR_RETURN(const json::string* alg, string_member(key, "alg"));
  // alg and use may be absent, but when present they must agree with RS256 signatures.
  if (alg != nullptr && *alg != "RS256") {
    return ostrel::fail(fmt::format("\"alg\" must be \"RS256\", found {}", shown(*alg)));
  }
  OSTREL_ASSIGN_OR_RETURN(const json::string* use, string_member(key, "use"));
  if (use != nullptr && *use != "sig") {
    return ostrel::fail(fmt::format("\"use\" must be \"sig\", found {}", shown(*use)));
  }
  // The presence of such a name is enough, even with a null value. The message gives the member's
  // name but not its content, so no private value reaches a log.
  for (const std::string_view name : kPrivateMembers) {
    if (key.contains(name)) {
      return ostrel::fail(fmt::format(
          "holds the private member \"{}\"; the key set must hold public keys only", name));
    }
  }
  OSTREL_ASSIGN_OR_RETURN(Bytes n, unsigned_member(key, "n"));
  // Counts whole bytes after the first plus the significant bits of the first. With 256 bytes, a
  // leading 0x80 gives 255 * 8 + 8 = 2048 and a leading 0x7F gives 2047. The test for empty keeps
  // n[0] from being read when there is none.
  const std::size_t bits =
      n.empty() ? 0 : (n.size() - 1) * 8 + (8 - static_cast<std::size_t>(std::countl_zero(n[0])));
  if (bits != static_cast<std::size_t>(kSigningKeyBits) || n.size() != kModulusBytes) {
    return ostrel::fail(
        fmt::format("modulus \"n\" must be {} bits, found {}", kSigningKeyBits, bits));
  }
  OSTREL_ASSIGN_OR_RETURN(Bytes e, unsigned_member(key, "e"));
  // The bytes 01 00 01 are 65537, most significant first. A plain comparison is enough because
  // leading zeros are already gone. An empty e stands for zero and is shown as 0x0.
  const Bytes expected_e = {0x01, 0x00, 0x01};
  if (e != expected_e) {
    return ostrel::fail(fmt::format("exponent \"e\" must be {} (\"AQAB\"), found 0x{}",
                                    kSigningKeyExponent, e.empty() ? "0" : to_hex(e)));
  }
  // The kid is copied out of the document, so the key stays valid after the JSON is freed.
  return IssuerKey{std::string(kid->data(), kid->size()), std::move(n)};
}

// How a key is named in a fault: its kid when it has a string one, else its index.
std::string key_name(const json::value& key, std::size_t index) {
  // Works on any value, object or not, so that from_jwks can name an item before it has checked
  // it. The kid is serialized, which quotes it and escapes control characters in the message. The
  // index counts from zero.
  if (key.is_object()) {
    if (const json::value* kid = key.get_object().if_contains("kid");
        kid != nullptr && kid->is_string() && !kid->get_string().empty()) {
      return fmt::format("key {}", json::serialize(*kid));
    }
  }
  return fmt::format("key #{} (no \"kid\")", index);
}

}  // namespace

// Stops at the first fault and returns no partial set. The parser reports through ec, so malformed
// text doesn't throw.
ostrel::Result<IssuerKeys> IssuerKeys::from_jwks(std::string_view text) {
  std::error_code ec;
  const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return ostrel::fail("not a JSON document: " + ec.message());
  if (!doc.is_object()) return ostrel::fail("not a JWKS document: expected a JSON object");
  const json::value* keys = doc.get_object().if_contains("keys");
  if (keys == nullptr || !keys->is_array()) {
    return ostrel::fail("not a JWKS document: \"keys\" must be an array");
  }
  // An empty array is an error here, although an empty IssuerKeys is a valid value elsewhere and
  // means that no issuer keys are configured.
  if (keys->get_array().empty()) return ostrel::fail("the key set holds no keys");
  IssuerKeys out;
  std::size_t index = 0;
  for (const json::value& item : keys->get_array()) {
    const std::string name = key_name(item, index);
    if (!item.is_object()) return ostrel::fail(name + ": not a JSON object");
    auto key = read_key(item.get_object());
    if (!key) return ostrel::fail(name + ": " + key.error().message());
    // Ids must be unique because find returns the first match, and a second key with the same id
    // would never be reached.
    if (out.find(key->kid) != nullptr) return ostrel::fail(name + ": the key id appears twice");
    out.keys_.push_back(std::move(*key));
    ++index;
  }
  return out;
}

// A linear search with an exact, case-sensitive comparison. The result points into keys_, so it
// lasts as long as this object and its list stay unchanged.
const IssuerKey* IssuerKeys::find(std::string_view kid) const noexcept {
  const auto it = std::ranges::find(keys_, kid, &IssuerKey::kid);
  return it == keys_.end() ? nullptr : &*it;
}

ostrel::Result<IssuerKeys> load_issuer_keys_file(const std::filesystem::path& path) {
  // The size is checked before the content is read into memory. When it can't be determined, as
  // with a missing file, the error is passed over here and reading the file reports the cause.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxJwksFileSize) {
    return ostrel::fail("invalid issuer key set: " + path.string(),
                        ostrel::Error("the file is larger than 1 MiB"));
  }
  OSTREL_ASSIGN_OR_RETURN(std::string text, ostrel::core::read_file(path),
                          "failed to read issuer key set: " + path.string());
  OSTREL_ASSIGN_OR_RETURN(IssuerKeys keys, IssuerKeys::from_jwks(text),
                          "invalid issuer key set: " + path.string());
  return keys;
}

// An unset variable is no error: the empty set makes select_token_key use the signing key.
ostrel::Result<IssuerKeys> issuer_keys_from_env(const EnvLookup& env) {
  const std::optional<std::string> value = env(kIssuerJwksVar);
  if (!value) return IssuerKeys();
  if (value->find("://") != std::string::npos) {
    return ostrel::fail(
        fmt::format("{} must name a file or an https:// URL, found \"{}\"; a key set fetched "
                    "without TLS could be altered on the way",
                    kIssuerJwksVar, *value));
  }
  return load_issuer_keys_file(*value);
}

// Reads nothing but the first part of the token and checks no signature, so the result is merely
// what the token claims. Without a dot, a decodable header or a string kid there is no value, and
// the reason isn't told.
std::optional<std::string> token_kid(std::string_view jwt) {
  const std::size_t dot = jwt.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto header_text = decode_base64(jwt.substr(0, dot));
  if (!header_text) return std::nullopt;
  std::error_code ec;
  const json::value header = json::parse(
      json::string_view(reinterpret_cast<const char*>(header_text->data()), header_text->size()),
      ec);
  if (ec || !header.is_object()) return std::nullopt;
  const json::value* kid = header.get_object().if_contains("kid");
  if (kid == nullptr || !kid->is_string()) return std::nullopt;
  return std::string(kid->get_string().data(), kid->get_string().size());
}

// A header that doesn't parse, has no string kid, or names an unknown one causes no error here;
// those cases all reach the signing key below. An issuer key takes precedence when its id matches.
ostrel::Result<SelectedKey> select_token_key(const TokenKeys& keys, std::string_view header_json) {
  if (keys.issuers != nullptr && !keys.issuers->empty()) {
    std::error_code ec;
    const json::value header =
        json::parse(json::string_view(header_json.data(), header_json.size()), ec);
    if (!ec && header.is_object()) {
      if (const json::value* kid = header.get_object().if_contains("kid");
          kid != nullptr && kid->is_string()) {
        const json::string& text = kid->get_string();
        if (const IssuerKey* key = keys.issuers->find(std::string_view(text.data(), text.size()))) {
          // Points to the modulus inside the issuer set instead of copying it, so the set must
          // outlive the result.
          return SelectedKey{&key->modulus, "key " + key->kid};
        }
      }
    }
  }
  // The last resort needs a signing key to be configured; otherwise the error of
  // require_signing_key is returned.
  OSTREL_ASSIGN_OR_RETURN(const SigningKey* signer, require_signing_key(keys.signing));
  return SelectedKey{&signer->modulus(), "the signing key"};
}

}  // namespace ostrel::login
