/*
 * Turns verification keys, proofs and public inputs from JSON text into curve points and field
 * elements. The text is parsed into a tree, members are looked up by name, and parse_g1 and
 * parse_g2 build points from decimal strings, handing a point back only after its curve check.
 * Failures travel as Result values. A key loaded from a path first passes through
 * read_json_trimmed, which cuts padding off the end of the text.
 */
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/fs.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/formats/json.hpp"

namespace ostrel::formats {

namespace json = boost::json;
using ostrel::Error;
using ostrel::fail;
using ostrel::Result;
using ostrel::Status;
using ostrel::bn254::Fq2;

std::string VerifierError::display() const {
  switch (kind_) {
    case Kind::kInvalidCoordinate:
      return "invalid coordinate array: " + text_;
    case Kind::kMalformedJson:
      return "malformed JSON structure: " + text_;
    // This kind has no detail text, so it leaves the switch for the fixed message below.
    case Kind::kInvalidPoint:
      break;
  }
  return "point not on curve or wrong subgroup";
}

namespace {

// One JSON value from `text`; a syntax error is reported with its position.
Result<json::value> parse_json(std::string_view text) {
  json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  // Tells the parser that the input has ended; without it, a text cut off in the middle of a value
  // would not be reported as an error.
  if (!ec) parser.finish(ec);
  if (ec) {
    // Position of the fault: line and column (both from 1) of the first byte
    // the parser did not accept.
    const std::size_t pos = used < text.size() ? used : text.size();
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fail(ec.message() + " at line " + std::to_string(line) + " column " +
                std::to_string(column));
  }
  return parser.release();
}

// Gives null both when root is not an object and when the name is absent; parse_g1 and parse_g2
// accept that null and report it. The pointer refers into root, which must outlive it.
const json::value* member(const json::value& root, std::string_view name) {
  const json::object* obj = root.if_object();
  if (obj == nullptr) return nullptr;
  return obj->if_contains(json::string_view(name.data(), name.size()));
}

std::string_view as_view(const json::string& s) {
  return {s.data(), s.size()};
}

// The value must already be known to be a string, as get_string does not report a wrong type as an
// error; both callers test is_string first.
Result<Fq> string_to_fq(const json::value& v) {
  return decimal_to_fq(as_view(v.get_string()));
}

Error invalid_point_error() {
  return VerifierError::invalid_point().to_error();
}

}  // namespace

Result<std::string> read_json_trimmed(const std::filesystem::path& path) {
  OSTREL_ASSIGN_OR_RETURN(std::string text, ostrel::core::read_file(path));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (const auto bad = ostrel::core::first_invalid_utf8(text)) {
    return fail("invalid UTF-8 at byte offset " + std::to_string(*bad));
  }
  const std::string_view trimmed = ostrel::core::trim_unicode_whitespace(text);
  // An empty view need not point into text, so the pointer difference below is used only when
  // something is left.
  if (trimmed.empty()) {
    text.clear();
  } else {
    // Cuts only the tail: two spaces, a two-byte value and a newline give offset 2 plus length 2,
    // so 4 bytes stay. Leading whitespace remains, which keeps the positions in syntax errors true
    // to the file.
    text.resize(static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  }
  return text;
}

Result<VerificationKey> load_verification_key(const std::filesystem::path& path) {
  OSTREL_ASSIGN_OR_RETURN(const std::string text, read_json_trimmed(path));
  return verification_key_from_json_str(text);
}

Result<VerificationKey> verification_key_from_json_str(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(const json::value root, parse_json(text));

  const json::value* n = member(root, "nPublic");
  if (n == nullptr) n = member(root, "n_public");
  std::uint64_t n_public = 0;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds are tested. Negative numbers, fractions such as 2.5 and strings end in the error
  // below.
  if (n != nullptr && n->is_uint64()) {
    n_public = n->get_uint64();
  } else if (n != nullptr && n->is_int64() && n->get_int64() >= 0) {
    n_public = static_cast<std::uint64_t>(n->get_int64());
  } else {
    return fail("missing nPublic in verification key");
  }

  VerificationKey key;
  OSTREL_ASSIGN_OR_RETURN(key.alpha_1, parse_g1(member(root, "vk_alpha_1")), "vk_alpha_1");
  const std::pair<const char*, G2Affine*> g2_members[] = {
      {"vk_beta_2", &key.beta_2}, {"vk_gamma_2", &key.gamma_2}, {"vk_delta_2", &key.delta_2}};
  for (const auto& [name, out] : g2_members) {
    OSTREL_ASSIGN_OR_RETURN(*out, parse_g2(member(root, name)), name);
  }

  const json::value* ic = member(root, "IC");
  // The second name is tried only when IC is absent; an IC member of the wrong type is refused.
  if (ic == nullptr) ic = member(root, "vk_gamma_abc_1");
  if (ic == nullptr || !ic->is_array()) return fail("missing IC array in verification key");
  const json::array& entries = ic->get_array();
  // n_public + 1 may not fit in 64 bits.
  if (n_public == UINT64_MAX || entries.size() != n_public + 1) {
    // For the largest 64-bit value the sum would wrap to 0, so 2^64 is spelled out as text.
    const std::string expected_text =
        n_public == UINT64_MAX ? "18446744073709551616" : std::to_string(n_public + 1);
    return fail("IC length mismatch: expected " + expected_text + " entries, found " +
                std::to_string(entries.size()));
  }
  // The length check has passed, so there is at least one entry: one for the constant term and one
  // per public input.
  key.ic.reserve(entries.size());
  for (const json::value& entry : entries) {
    OSTREL_ASSIGN_OR_RETURN(const G1Affine point, parse_g1(&entry), "IC entry");
    key.ic.push_back(point);
  }
  return key;
}

Result<Proof> proof_from_json_str(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(const json::value root, parse_json(text));
  Proof proof;
  OSTREL_ASSIGN_OR_RETURN(proof.pi_a, parse_g1(member(root, "pi_a")), "pi_a");
  OSTREL_ASSIGN_OR_RETURN(proof.pi_b, parse_g2(member(root, "pi_b")), "pi_b");
  OSTREL_ASSIGN_OR_RETURN(proof.pi_c, parse_g1(member(root, "pi_c")), "pi_c");
  return proof;
}

Result<std::vector<Fr>> public_inputs_from_json_str(std::string_view text) {
  OSTREL_ASSIGN_OR_RETURN(const json::value root, parse_json(text));
  if (!root.is_array()) return fail("public inputs must be a JSON array");
  const json::array& items = root.get_array();
  std::vector<Fr> inputs;
  inputs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // JSON numbers are refused, even small ones: field elements must come as decimal strings. An
    // empty array is valid and gives an empty vector.
    if (!items[i].is_string()) return fail("public input must be string");
    const std::string_view s = as_view(items[i].get_string());
    const std::optional<Fr> value = Fr::from_decimal(s);
    if (!value) {
      return fail("public input #" + std::to_string(i),
                  Error("invalid Fr element: " + std::string(s)));
    }
    inputs.push_back(*value);
  }
  return inputs;
}

// Takes the first two coordinates as affine x and y and ignores further ones. The projective form
// of infinity, 0/1/0, is therefore read as (0, 1) and refused, since 1 is not 0 + 3 on y² = x³ +
// 3.
Result<G1Affine> parse_g1(const json::value* value) {
  if (value == nullptr || !value->is_array()) return fail("G1 point must be an array");
  const json::array& coords = value->get_array();
  if (coords.size() < 2) {
    return fail(
        VerifierError::invalid_coordinate("expected at least two coordinates for G1").to_error());
  }
  if (!coords[0].is_string()) return fail("G1 x must be string");
  OSTREL_ASSIGN_OR_RETURN(const Fq x, string_to_fq(coords[0]));
  if (!coords[1].is_string()) return fail("G1 y must be string");
  OSTREL_ASSIGN_OR_RETURN(const Fq y, string_to_fq(coords[1]));
  const G1Affine point(x, y);
  // On BN254 every point of the G1 curve lies in the prime-order group, so no subgroup test is
  // needed, unlike in validate_g2.
  if (!point.is_on_curve()) return fail(invalid_point_error());
  return point;
}

Result<G2Affine> parse_g2(const json::value* value) {
  if (value == nullptr || !value->is_array()) return fail("G2 point must be an array");
  const json::array& coords = value->get_array();
  if (coords.size() < 2) {
    return fail(VerifierError::invalid_coordinate("expected at least two coordinate pairs for G2")
                    .to_error());
  }
  if (!coords[0].is_array()) return fail("G2 x must be an array");
  if (!coords[1].is_array()) return fail("G2 y must be an array");
  const json::array& xs = coords[0].get_array();
  const json::array& ys = coords[1].get_array();
  if (xs.size() < 2 || ys.size() < 2) {
    return fail(
        VerifierError::invalid_coordinate("G2 coordinates must have two Fq components").to_error());
  }
  // The order fixes the meaning of values below: entries 0 and 1 are x.c0 and x.c1, entries 2 and
  // 3 are y.c0 and y.c1. Each component has its own message.
  const std::pair<const json::value*, const char*> parts[4] = {{&xs[0], "G2 x.c0 must be string"},
                                                               {&xs[1], "G2 x.c1 must be string"},
                                                               {&ys[0], "G2 y.c0 must be string"},
                                                               {&ys[1], "G2 y.c1 must be string"}};
  Fq values[4];
  for (int i = 0; i < 4; ++i) {
    if (!parts[i].first->is_string()) return fail(parts[i].second);
    OSTREL_ASSIGN_OR_RETURN(values[i], string_to_fq(*parts[i].first));
  }
  const G2Affine point(Fq2{values[0], values[1]}, Fq2{values[2], values[3]});
  OSTREL_RETURN_IF_ERROR(validate_g2(point));
  return point;
}

Status validate_g2(const G2Affine& point) {
  // The G2 curve has points outside the prime-order subgroup, so being on the curve is not enough.
  // The curve test comes first, and the subgroup test runs only on points that pass it.
  if (!point.is_on_curve() || !ostrel::bn254::is_in_g2_subgroup(point)) {
    return fail(invalid_point_error());
  }
  return {};
}

Result<Fq> decimal_to_fq(std::string_view text) {
  const std::optional<Fq> value = Fq::from_decimal(text);
  if (!value) return fail("invalid Fq element: " + std::string(text));
  return *value;
}

}  // namespace ostrel::formats
