// The written forms of ProofArtifacts: input.json and metadata.json, and the
// stored form a shared job store keeps. Each record's members are listed once
// (kInputFields, kMetadataFields) and every encoder and decoder walks that
// list.

#include <boost/json.hpp>

#include <variant>

#include "ostrel/core/json.hpp"
#include "ostrel/core/wipe.hpp"
#include "ostrel/login/circuit_input.hpp"

namespace ostrel::login {

namespace json = boost::json;

namespace {

// --- the field lists -------------------------------------------------------

using InputText = std::string CircuitInput::*;
using InputTexts = std::vector<std::string> CircuitInput::*;

// Ties a JSON member name to the CircuitInput field that holds it. The variant alternative decides
// the JSON shape, a string or an array of strings, so the encoder and the decoder can't disagree
// on it.
struct InputField {
  std::string_view name;
  std::variant<InputText, InputTexts> member;
};

// input.json's members in their order.
const InputField kInputFields[] = {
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

using MetadataText = std::string ProofMetadata::*;
using MetadataJson = ostrel::core::ExactJson ProofMetadata::*;
using MetadataBytes = Bytes ProofMetadata::*;

// The metadata counterpart has three shapes: text as a JSON string, ExactJson as the token's own
// JSON, and Bytes as an array of numbers. A fourth shape needs a branch in both metadata_text and
// decode_metadata, since their last else assumes Bytes.
struct MetadataField {
  std::string_view name;
  std::variant<MetadataText, MetadataJson, MetadataBytes> member;
};

// metadata.json's members in their order.
const MetadataField kMetadataFields[] = {
    {"jwt", &ProofMetadata::jwt},
    {"email", &ProofMetadata::email},
    {"nonce", &ProofMetadata::nonce},
    {"sub_id", &ProofMetadata::sub_id},
    {"derived_address_hex", &ProofMetadata::derived_address_hex},
    {"mode", &ProofMetadata::mode},
    {"header", &ProofMetadata::header},
    {"payload", &ProofMetadata::payload},
    {"ephemeral_pk", &ProofMetadata::ephemeral_pk},
    {"user_rand", &ProofMetadata::user_rand},
    {"expiry_time", &ProofMetadata::expiry_time},
    {"authority_account", &ProofMetadata::authority_account},
    {"address_salt", &ProofMetadata::address_salt}};

// --- encoding ----------------------------------------------------------------

std::string json_string(std::string_view s) {
  // Serializing a bare string adds the surrounding quotes and escapes, so the result can be
  // appended to hand-built JSON as it is.
  return json::serialize(json::string_view(s.data(), s.size()));
}

// Bytes become plain numbers: {1, 255} is written as [1,255], and an empty vector as [].
// read_bytes is the inverse.
std::string byte_list(const Bytes& bytes) {
  return json::serialize(json::array(bytes.begin(), bytes.end()));
}

// How the token's header and payload are written: as JSON (metadata.json) or
// as the text of that JSON (the stored form, so that numbers such as 1e400
// survive the parse on the way back unchanged).
enum class ExactAs { kJson, kText };

// Builds the object as text by hand instead of through json::object, because the compact text of
// header and payload has to be spliced in untouched. Passing it through a json::value would turn
// its numbers into machine types and could change how they are written.
std::string metadata_text(const ProofMetadata& m, ExactAs exact) {
  std::string out = "{";
  for (const MetadataField& field : kMetadataFields) {
    // The opening brace is already in the string, so a size above 1 means that a member precedes
    // this one and a comma is due.
    if (out.size() > 1) out += ',';
    out += json_string(field.name);
    out += ':';
    if (const auto* text = std::get_if<MetadataText>(&field.member)) {
      out += json_string(m.*(*text));
    } else if (const auto* value = std::get_if<MetadataJson>(&field.member)) {
      const std::string& compact = (m.*(*value)).compact();
      // With the header {"a":1}, kJson appends {"a":1} and kText appends "{\"a\":1}", a string
      // that holds the JSON.
      out += exact == ExactAs::kJson ? compact : json_string(compact);
    } else {
      out += byte_list(m.*std::get<MetadataBytes>(field.member));
    }
  }
  out += '}';
  return out;
}

// --- decoding ----------------------------------------------------------------

ostrel::Error unreadable(std::string_view what) {
  // Messages carry the name of the record or member and never its value, which keeps token
  // contents out of them.
  return ostrel::Error(ostrel::ErrorCode::kInternal,
                       "stored job inputs are unreadable: " + std::string(what));
}

// The error_code overload of parse reports malformed text without throwing. A valid document that
// is not an object, such as [] or null, is refused in the same way.
ostrel::Result<json::object> parse_object(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value value = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !value.is_object()) return std::unexpected(unreadable(what));
  return std::move(value.as_object());
}

// A missing member and one of the wrong type give the same error. Members of obj that no field
// list names are never looked up, so they are ignored.
ostrel::Result<std::string> read_text(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::unexpected(unreadable(name));
  return std::string(v->as_string());
}

// Keeps the order of the array. One item that is not a string fails the whole list, while an empty
// array is accepted and gives an empty vector.
ostrel::Result<std::vector<std::string>> read_texts(const json::object& obj,
                                                    std::string_view name) {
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

ostrel::Result<Bytes> read_bytes(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_array()) return std::unexpected(unreadable(name));
  Bytes out;
  out.reserve(v->as_array().size());
  for (const json::value& item : v->as_array()) {
    // Boost.JSON parses an integer as int64 when it fits and uses uint64 for larger ones, so both
    // kinds are looked at. A usual 200 arrives as int64 and passes; -1, 1.5 and "7" match neither
    // usable case, become 256 and fail the range check below.
    const auto* n = item.if_uint64();
    const auto* i = item.if_int64();
    const std::uint64_t value = n ? *n : (i && *i >= 0 ? static_cast<std::uint64_t>(*i) : 256);
    if (value > 255) return std::unexpected(unreadable(name));
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

// Walks the same list as to_json, so a record written there reads back member by member. The first
// unreadable member ends the decoding and no partly filled input is returned.
ostrel::Result<CircuitInput> decode_input(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(json::object obj, parse_object(text, "input"));
  CircuitInput out;
  for (const InputField& field : kInputFields) {
    if (const auto* member = std::get_if<InputText>(&field.member)) {
      OSTREL_ASSIGN_OR_RETURN(out.*(*member), read_text(obj, field.name));
    } else {
      OSTREL_ASSIGN_OR_RETURN(out.*std::get<InputTexts>(field.member), read_texts(obj, field.name));
    }
  }
  return out;
}

// Reads the kText form alone. In text written with kJson the header and payload are objects, and
// read_text would refuse them.
ostrel::Result<ProofMetadata> decode_metadata(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(json::object obj, parse_object(text, "metadata"));
  ProofMetadata out;
  for (const MetadataField& field : kMetadataFields) {
    if (const auto* member = std::get_if<MetadataText>(&field.member)) {
      OSTREL_ASSIGN_OR_RETURN(out.*(*member), read_text(obj, field.name));
    } else if (const auto* member = std::get_if<MetadataJson>(&field.member)) {
      // Two steps undo kText: the JSON string gives back the compact text, and ExactJson parses
      // that text. The outer parse sees just a string, so it never converts the numbers inside.
      OSTREL_ASSIGN_OR_RETURN(std::string compact, read_text(obj, field.name));
      auto value = ostrel::core::ExactJson::parse(compact);
      if (!value) return std::unexpected(unreadable(field.name));
      out.*(*member) = std::move(*value);
    } else {
      OSTREL_ASSIGN_OR_RETURN(out.*std::get<MetadataBytes>(field.member),
                              read_bytes(obj, field.name));
    }
  }
  return out;
}

}  // namespace

// json::object keeps insertion order, so walking kInputFields also fixes the order of the members
// in the output.
json::object CircuitInput::to_json() const {
  json::object out;
  out.reserve(std::size(kInputFields));
  for (const InputField& field : kInputFields) {
    if (const auto* member = std::get_if<InputText>(&field.member)) {
      out[field.name] = this->*(*member);
    } else {
      const std::vector<std::string>& items = this->*std::get<InputTexts>(field.member);
      json::array list;
      list.reserve(items.size());
      for (const auto& item : items) list.emplace_back(item);
      out[field.name] = std::move(list);
    }
  }
  return out;
}

// Returns text where CircuitInput returns an object, since a json::object couldn't carry the exact
// numbers of header and payload.
std::string ProofMetadata::to_json_text() const {
  return metadata_text(*this, ExactAs::kJson);
}

namespace {

// Overwrites up to capacity rather than size, so bytes left behind by an earlier, longer content
// are covered too. The overwrite must come before clear(), which resets the size without touching
// the memory.
void wipe_bytes(Bytes& bytes) noexcept {
  ostrel::core::wipe_bytes(bytes.data(), bytes.capacity());
  bytes.clear();
}

}  // namespace

// The fields are named by hand here, not taken from kInputFields and kMetadataFields. A field
// added to either list must be added here as well, or its content stays in memory. The using
// declaration is needed because the wipe overloads of this namespace would otherwise hide those
// for strings and lists.
void wipe(ProofArtifacts& artifacts) noexcept {
  using ostrel::core::wipe;
  CircuitInput& in = artifacts.circuit_input;
  for (std::vector<std::string>* list :
       {&in.message, &in.modulus, &in.signature, &in.packed_ephemeral_pk, &in.user_rand,
        &in.packed_aud_value, &in.packed_authority_account, &in.salt, &in.packed_address}) {
    wipe(*list);
  }
  for (std::string* text : {&in.message_length, &in.period, &in.nonce_l, &in.nonce_r,
                            &in.packed_expiry_time, &in.aud_l, &in.aud_r, &in.sub_l, &in.sub_r}) {
    wipe(*text);
  }
  ProofMetadata& md = artifacts.metadata;
  for (std::string* text :
       {&md.jwt, &md.email, &md.nonce, &md.sub_id, &md.derived_address_hex, &md.mode}) {
    wipe(*text);
  }
  md.header.wipe();
  md.payload.wipe();
  for (Bytes* bytes : {&md.ephemeral_pk, &md.user_rand, &md.expiry_time, &md.authority_account,
                       &md.address_salt}) {
    wipe_bytes(*bytes);
  }
}

// Both texts need it: the metadata holds the token itself, and the input holds the bytes of its
// signed part in decimal.
void wipe(StoredArtifacts& stored) noexcept {
  ostrel::core::wipe(stored.input);
  ostrel::core::wipe(stored.metadata);
}

// Leaves the artifacts as they were, so the caller still has to wipe them as well as the returned
// copy.
StoredArtifacts encode_artifacts(const ProofArtifacts& artifacts) {
  return {ostrel::core::to_compact(artifacts.circuit_input.to_json()),
          metadata_text(artifacts.metadata, ExactAs::kText)};
}

// The counterpart of encode_artifacts. Both texts must decode, and an unreadable input is reported
// before the metadata is looked at.
ostrel::Result<ProofArtifacts> decode_artifacts(std::string_view input, std::string_view metadata) {
  ProofArtifacts out;
  OSTREL_ASSIGN_OR_RETURN(out.circuit_input, decode_input(input));
  OSTREL_ASSIGN_OR_RETURN(out.metadata, decode_metadata(metadata));
  return out;
}

}  // namespace ostrel::login
