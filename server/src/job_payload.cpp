/*
 * Turns a job's proof inputs into two JSON texts for storage and back again. Encoding writes the
 * circuit input through its own to_json and the metadata field by field. Decoding parses both
 * texts, then walks tables that pair each JSON name with the member it fills, using one typed
 * reader per kind of value. The names in those tables must agree with what encoding writes, since
 * a missing or wrongly typed field fails the whole decode.
 */
#include "ostrel/server/job_payload.hpp"

#include <boost/json.hpp>
#include <variant>

#include "ostrel/core/json.hpp"

namespace ostrel::server {

namespace json = boost::json;
using ostrel::Result;

namespace {

// The error is internal because the text comes from the service's own storage. Callers pass the
// name of the part or field, not its value, so no token text gets into the message.
ostrel::Error unreadable(std::string_view what) {
  return ostrel::Error(ostrel::ErrorCode::kInternal,
                       "stored job inputs are unreadable: " + std::string(what));
}

Result<json::object> parse_object(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  // With an error code passed in, malformed text, including extra characters after the value, is
  // reported through `ec` instead of being thrown. A valid text that is not an object, such as [],
  // is refused by the test below.
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !value.is_object()) return std::unexpected(unreadable(what));
  return std::move(value.as_object());
}

Result<std::string> read_text(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::unexpected(unreadable(name));
  return std::string(v->as_string());
}

// Reads a list of strings in order. An empty array gives an empty list, while one item of another
// type fails the whole field, so no shortened list gets through.
Result<std::vector<std::string>> read_texts(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_array()) return std::unexpected(unreadable(name));
  std::vector<std::string> out;
  out.reserve(v->as_array().size());
  for (const json::value& item : v->as_array()) {
    if (!item.is_string()) return std::unexpected(unreadable(name));
    out.emplace_back(item.as_string());
  }
  return out;
}

Result<ostrel::login::Bytes> read_bytes(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_array()) return std::unexpected(unreadable(name));
  ostrel::login::Bytes out;
  out.reserve(v->as_array().size());
  for (const json::value& item : v->as_array()) {
    // The parser stores an integer that fits a signed 64-bit value as int64 and only larger ones
    // as uint64, so both kinds are looked at. 256 stands for "not a byte": 200 arrives as int64
    // and is kept, while -1, 2.5 and "7" all become 256 and are refused, as is a plain 300. The
    // cast to a byte below therefore cannot cut a value short.
    const auto* n = item.if_uint64();
    const auto* i = item.if_int64();
    const std::uint64_t value = n ? *n : (i && *i >= 0 ? static_cast<std::uint64_t>(*i) : 256);
    if (value > 255) return std::unexpected(unreadable(name));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

}  // namespace

// The token's header and payload are stored as their exact texts (JSON
// strings), so that numbers such as 1e400 survive the trip unchanged.
StoredInputs encode_inputs(const ostrel::login::ProofArtifacts& payload) {
  const ostrel::login::ProofMetadata& m = payload.metadata;
  json::object meta;
  meta["jwt"] = m.jwt;
  meta["email"] = m.email;
  meta["nonce"] = m.nonce;
  meta["sub_id"] = m.sub_id;
  meta["derived_address_hex"] = m.derived_address_hex;
  meta["mode"] = m.mode;
  meta["header"] = m.header.compact();
  meta["payload"] = m.payload.compact();
  const std::pair<std::string_view, const ostrel::login::Bytes*> bytes[] = {
      {"ephemeral_pk", &m.ephemeral_pk},
      {"user_rand", &m.user_rand},
      {"expiry_time", &m.expiry_time},
      {"authority_account", &m.authority_account},
      {"address_salt", &m.address_salt}};
  // Each byte string becomes an array of numbers, so the bytes 1 and 255 are stored as [1,255],
  // the form read_bytes expects.
  for (const auto& [name, value] : bytes) meta[name] = json::array(value->begin(), value->end());
  // The circuit input comes first and the metadata second, the order in which decode_inputs takes
  // them.
  return {ostrel::core::to_compact(payload.circuit_input.to_json()),
          ostrel::core::to_compact(meta)};
}

// Rebuilds what encode_inputs stored. `out` is filled step by step but returned only once every
// field has been read, so a caller gets either complete artifacts or an error naming the first bad
// field.
Result<ostrel::login::ProofArtifacts> decode_inputs(std::string_view input,
                                                    std::string_view metadata) {
  ostrel::login::ProofArtifacts out;
  OSTREL_ASSIGN_OR_RETURN(auto in, parse_object(input, "input"));
  using Text = std::string ostrel::login::CircuitInput::*;
  using Texts = std::vector<std::string> ostrel::login::CircuitInput::*;
  using ostrel::login::CircuitInput;
  // Each row ties a JSON name to a pointer to a member, which is either one string or a list of
  // strings. A member added to CircuitInput needs a row here too, or it keeps its default value
  // after decoding.
  const std::pair<std::string_view, std::variant<Text, Texts>> members[] = {
      {"message", &CircuitInput::message},
      {"message_length", &CircuitInput::message_length},
      {"modulus", &CircuitInput::modulus},
      {"signature", &CircuitInput::signature},
      {"period", &CircuitInput::period},
      {"nonce_l", &CircuitInput::nonce_l},
      {"nonce_r", &CircuitInput::nonce_r},
      {"packed_expiry_time", &CircuitInput::packed_expiry_time},
      {"packed_ephemeral_pk", &CircuitInput::packed_ephemeral_pk},
      {"user_rand", &CircuitInput::user_rand},
      {"aud_l", &CircuitInput::aud_l},
      {"aud_r", &CircuitInput::aud_r},
      {"packed_aud_value", &CircuitInput::packed_aud_value},
      {"sub_l", &CircuitInput::sub_l},
      {"sub_r", &CircuitInput::sub_r},
      {"packed_authority_account", &CircuitInput::packed_authority_account},
      {"salt", &CircuitInput::salt},
      {"packed_address", &CircuitInput::packed_address}};
  for (const auto& [name, member] : members) {
    // The kind of member pointer held by the row decides which reader runs, so a string stored
    // where a list belongs is an error and is not converted.
    if (const Text* text = std::get_if<Text>(&member)) {
      OSTREL_ASSIGN_OR_RETURN(auto value, read_text(in, name));
      out.circuit_input.*(*text) = std::move(value);
    } else {
      OSTREL_ASSIGN_OR_RETURN(auto value, read_texts(in, name));
      out.circuit_input.*std::get<Texts>(member) = std::move(value);
    }
  }

  OSTREL_ASSIGN_OR_RETURN(auto meta, parse_object(metadata, "metadata"));
  ostrel::login::ProofMetadata& m = out.metadata;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"jwt", &m.jwt},
      {"email", &m.email},
      {"nonce", &m.nonce},
      {"sub_id", &m.sub_id},
      {"derived_address_hex", &m.derived_address_hex},
      {"mode", &m.mode}};
  for (const auto& [name, target] : texts) {
    OSTREL_ASSIGN_OR_RETURN(auto value, read_text(meta, name));
    *target = std::move(value);
  }
  const std::pair<std::string_view, ostrel::core::ExactJson*> exact[] = {{"header", &m.header},
                                                                         {"payload", &m.payload}};
  for (const auto& [name, target] : exact) {
    // These two fields are parsed twice: first as a JSON string within the metadata, then the
    // string's own content as exact JSON. Failure at either stage is reported under the same field
    // name.
    OSTREL_ASSIGN_OR_RETURN(auto text, read_text(meta, name));
    auto value = ostrel::core::ExactJson::parse(text);
    if (!value) return std::unexpected(unreadable(name));
    *target = std::move(*value);
  }
  const std::pair<std::string_view, ostrel::login::Bytes*> bytes[] = {
      {"ephemeral_pk", &m.ephemeral_pk},
      {"user_rand", &m.user_rand},
      {"expiry_time", &m.expiry_time},
      {"authority_account", &m.authority_account},
      {"address_salt", &m.address_salt}};
  for (const auto& [name, target] : bytes) {
    OSTREL_ASSIGN_OR_RETURN(auto value, read_bytes(meta, name));
    *target = std::move(value);
  }
  return out;
}

}  // namespace ostrel::server
