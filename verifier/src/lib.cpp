/*
 * Turns JSON text into Groth16 keys, proofs and public inputs over BN254 and checks proofs with
 * one pairing product. File text passes through read_json_trimmed to the *_from_json_str parsers,
 * which build keys and proofs with parse_g1 and parse_g2. Those two refuse points off the curve,
 * and G2 points outside the subgroup, so verify does not test its points again and relies on its
 * caller for that. Failures travel up as Result errors that gain the name of the JSON member on
 * the way. The functions share no mutable state.
 */
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bn254/pairing.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/text.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace ostrel_verifier {

namespace json = boost::json;
using ostrel::Error;
using ostrel::fail;
using ostrel::Result;
using ostrel::Status;
using ostrel_bn254::Fq2;
using ostrel_bn254::G1Jacobian;
using ostrel_bn254::G2Prepared;

// text_ plays no part for InvalidPoint, whose fixed message stands after the switch so that the
// function ends in a return.
std::string VerifierError::display() const {
  switch (kind_) {
    case Kind::InvalidCoordinate:
      return "invalid coordinate array: " + text_;
    case Kind::MalformedJson:
      return "malformed JSON structure: " + text_;
    case Kind::InvalidPoint:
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

// Gives null both for an absent member and for a root that is not an object, so callers need no
// check of the root. The pointer leads into root and is valid only while root lives.
const json::value* member(const json::value& root, std::string_view name) {
  const json::object* obj = root.if_object();
  if (obj == nullptr) return nullptr;
  return obj->if_contains(json::string_view(name.data(), name.size()));
}

std::string_view as_view(const json::string& s) {
  return {s.data(), s.size()};
}

// The caller must have tested is_string() first, because get_string() does not convert other kinds
// of value.
Result<Fq> string_to_fq(const json::value& v) {
  return decimal_to_fq(as_view(v.get_string()));
}

Error invalid_point_error() {
  return VerifierError::invalid_point().to_error();
}

}  // namespace

// Removes zero bytes from the end, then checks the UTF-8, then cuts trailing whitespace. Leading
// whitespace stays in the result, so the line and column in a later syntax error still match the
// file.
Result<std::string> read_json_trimmed(const std::filesystem::path& path) {
  Result<std::string> bytes = ostrel::fs::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string& text = *bytes;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Only bytes at the end have been removed so far, so this offset is also the offset in the file.
  if (const auto bad = ostrel::text::first_invalid_utf8(text)) {
    return fail("invalid UTF-8 at byte offset " + std::to_string(*bad));
  }
  const std::string_view trimmed = ostrel::text::trim_unicode_whitespace(text);
  // An empty view need not point into text, so the pointer subtraction below is kept for the other
  // case.
  if (trimmed.empty()) {
    text.clear();
  } else {
    text.resize(static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  }
  // text is a reference, so without the move the return would copy the string.
  return std::move(text);
}

Result<VerificationKey> load_verification_key(const std::filesystem::path& path) {
  Result<std::string> text = read_json_trimmed(path);
  if (!text) return fail(std::move(text.error()));
  return verification_key_from_json_str(*text);
}

Result<VerificationKey> verification_key_from_json_str(std::string_view text) {
  Result<json::value> root = parse_json(text);
  if (!root) return fail(std::move(root.error()));

  const json::value* n = member(*root, "nPublic");
  // The second spelling counts only when the first is absent; an nPublic of the wrong type is an
  // error even if n_public is good.
  if (n == nullptr) n = member(*root, "n_public");
  std::uint64_t n_public = 0;
  // Boost.JSON stores an integer that fits as int64 and uses uint64 for larger ones, so a plain 1
  // arrives in the second branch. Values such as -1, 1.0 or "1" end in the error.
  if (n != nullptr && n->is_uint64()) {
    n_public = n->get_uint64();
  } else if (n != nullptr && n->is_int64() && n->get_int64() >= 0) {
    n_public = static_cast<std::uint64_t>(n->get_int64());
  } else {
    return fail("missing nPublic in verification key");
  }

  VerificationKey key;
  Result<G1Affine> alpha = parse_g1(member(*root, "vk_alpha_1"));
  if (!alpha) return fail(std::move(alpha.error()).context("vk_alpha_1"));
  key.alpha_1 = *alpha;
  // Each name is paired with its slot in key, so one loop fills all three and the name doubles as
  // error context.
  const std::pair<const char*, G2Affine*> g2_members[] = {
      {"vk_beta_2", &key.beta_2}, {"vk_gamma_2", &key.gamma_2}, {"vk_delta_2", &key.delta_2}};
  for (const auto& [name, out] : g2_members) {
    Result<G2Affine> point = parse_g2(member(*root, name));
    if (!point) return fail(std::move(point.error()).context(name));
    *out = *point;
  }

  const json::value* ic = member(*root, "IC");
  if (ic == nullptr) ic = member(*root, "vk_gamma_abc_1");
  if (ic == nullptr || !ic->is_array()) return fail("missing IC array in verification key");
  // One entry is the constant term and each public input adds one, so nPublic 1 needs exactly 2
  // entries. verify relies on the same layout.
  const json::array& entries = ic->get_array();
  // n_public + 1 may not fit in 64 bits.
  if (n_public == UINT64_MAX || entries.size() != n_public + 1) {
    // At the maximum the sum would wrap to 0, so the expected count, 2^64, is written out as text.
    const std::string expected_text =
        n_public == UINT64_MAX ? "18446744073709551616" : std::to_string(n_public + 1);
    return fail("IC length mismatch: expected " + expected_text + " entries, found " +
                std::to_string(entries.size()));
  }
  key.ic.reserve(entries.size());
  for (const json::value& entry : entries) {
    Result<G1Affine> point = parse_g1(&entry);
    if (!point) return fail(std::move(point.error()).context("IC entry"));
    key.ic.push_back(*point);
  }
  return key;
}

// Members are read in the order pi_a, pi_b, pi_c and the first failure is returned. JSON that is
// not an object therefore fails under "pi_a", since member() gives null for it.
Result<Groth16Proof> proof_from_json_str(std::string_view text) {
  Result<json::value> root = parse_json(text);
  if (!root) return fail(std::move(root.error()));
  Groth16Proof proof;
  Result<G1Affine> a = parse_g1(member(*root, "pi_a"));
  if (!a) return fail(std::move(a.error()).context("pi_a"));
  proof.pi_a = *a;
  Result<G2Affine> b = parse_g2(member(*root, "pi_b"));
  if (!b) return fail(std::move(b.error()).context("pi_b"));
  proof.pi_b = *b;
  Result<G1Affine> c = parse_g1(member(*root, "pi_c"));
  if (!c) return fail(std::move(c.error()).context("pi_c"));
  proof.pi_c = *c;
  return proof;
}

// Order is kept because verify pairs inputs[i] with ic[i + 1]. The number of inputs is not
// compared with a key here; verify does that. JSON numbers are refused, as field elements are far
// wider than 64 bits.
Result<std::vector<Fr>> public_inputs_from_json_str(std::string_view text) {
  Result<json::value> root = parse_json(text);
  if (!root) return fail(std::move(root.error()));
  if (!root->is_array()) return fail("public inputs must be a JSON array");
  const json::array& items = root->get_array();
  std::vector<Fr> inputs;
  inputs.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) return fail("public input must be string");
    const std::string_view s = as_view(items[i].get_string());
    const std::optional<Fr> value = Fr::from_decimal(s);
    if (!value) {
      // The outer message carries the index, counted from 0, and the cause carries the rejected
      // text.
      return fail("public input #" + std::to_string(i),
                  Error("invalid Fr element: " + std::string(s)));
    }
    inputs.push_back(*value);
  }
  return inputs;
}

// Accepts null, as member() returns it, and reports it like any value that is not an array.
// Entries after the second, such as a projective z, are not read.
Result<G1Affine> parse_g1(const json::value* value) {
  if (value == nullptr || !value->is_array()) return fail("G1 point must be an array");
  const json::array& coords = value->get_array();
  if (coords.size() < 2) {
    return fail(
        VerifierError::invalid_coordinate("expected at least two coordinates for G1").to_error());
  }
  if (!coords[0].is_string()) return fail("G1 x must be string");
  Result<Fq> x = string_to_fq(coords[0]);
  if (!x) return fail(std::move(x.error()));
  if (!coords[1].is_string()) return fail("G1 y must be string");
  Result<Fq> y = string_to_fq(coords[1]);
  if (!y) return fail(std::move(y.error()));
  const G1Affine point(*x, *y);
  // No subgroup test is needed for G1: the BN254 curve has cofactor 1, so each of its points is in
  // the group.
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
  // The order is x.c0, x.c1, y.c0, y.c1 and must match the indices used to build the point below:
  // 0 and 1 for x, 2 and 3 for y.
  const std::pair<const json::value*, const char*> parts[4] = {{&xs[0], "G2 x.c0 must be string"},
                                                               {&xs[1], "G2 x.c1 must be string"},
                                                               {&ys[0], "G2 y.c0 must be string"},
                                                               {&ys[1], "G2 y.c1 must be string"}};
  Fq values[4];
  for (int i = 0; i < 4; ++i) {
    if (!parts[i].first->is_string()) return fail(parts[i].second);
    Result<Fq> v = string_to_fq(*parts[i].first);
    if (!v) return fail(std::move(v.error()));
    values[i] = *v;
  }
  const G2Affine point(Fq2{values[0], values[1]}, Fq2{values[2], values[3]});
  if (Status ok = validate_g2(point); !ok) return fail(std::move(ok.error()));
  return point;
}

// Being on the curve is not enough for G2, because the BN254 twist also has points outside the
// subgroup of order r. The curve test runs first, so the subgroup test sees only points on the
// twist. Both failures give the same error.
Status validate_g2(const G2Affine& point) {
  if (!point.is_on_curve() || !ostrel_bn254::is_in_g2_subgroup(point)) {
    return fail(invalid_point_error());
  }
  return {};
}

Result<Fq> decimal_to_fq(std::string_view text) {
  const std::optional<Fq> value = Fq::from_decimal(text);
  if (!value) return fail("invalid Fq element: " + std::string(text));
  return *value;
}

// An error means that key and inputs do not fit together; a proof that fails the equation gives
// false instead. The size check also guarantees that ic[0] exists, since inputs.size() + 1 is at
// least 1.
Result<bool> verify(const VerificationKey& key, std::span<const Fr> inputs,
                    const Groth16Proof& proof) {
  using ostrel_bn254::MillerTerm;
  if (inputs.size() + 1 != key.ic.size()) {
    return fail("verification failed: malformed verifying key");
  }
  // Key preparation, done afresh on every call: the line functions of beta_2
  // (for e(alpha_1, beta_2)), −gamma_2 and −delta_2; and those of pi_b.
  std::vector<G2Prepared> prepared;
  // The terms below refer to these by index: 0 is beta_2, 1 is −gamma_2, 2 is −delta_2 and 3 is
  // pi_b. They hold pointers into the vector, so it must not grow once they are built.
  prepared.reserve(4);
  prepared.emplace_back(key.beta_2);
  prepared.emplace_back(-key.gamma_2);
  prepared.emplace_back(-key.delta_2);
  prepared.emplace_back(proof.pi_b);

  // With no inputs acc is just ic[0]; with one it is ic[0] + inputs[0]·ic[1]. Jacobian coordinates
  // put off the costly field inversion to the single to_affine() below.
  G1Jacobian acc(key.ic[0]);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    acc += ostrel_bn254::scalar_mul(key.ic[i + 1], inputs[i]);
  }
  // e(pi_a, pi_b)·e(acc, −gamma_2)·e(pi_c, −delta_2) = e(alpha_1, beta_2) holds
  // exactly when the product with e(−alpha_1, beta_2) is 1. The final
  // exponentiation is a homomorphism, so the four Miller loops share one
  // accumulator and one final exponentiation instead of paying for a second
  // one to form e(alpha_1, beta_2) on its own.
  const MillerTerm terms[4] = {{proof.pi_a, &prepared[3]},
                               {acc.to_affine(), &prepared[1]},
                               {proof.pi_c, &prepared[2]},
                               {-key.alpha_1, &prepared[0]}};
  return ostrel_bn254::final_exponentiation(ostrel_bn254::multi_miller_loop(terms)).is_one();
}

}  // namespace ostrel_verifier
