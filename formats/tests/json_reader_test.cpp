// The readers' acceptance rules and messages, case by case.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "groth16_fixtures.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/testing/process.hpp"

namespace {

using namespace verifier_test;
using namespace ostrel::formats;
using ostrel::bn254::Fq2;
using ostrel::bn254::G2Curve;
using Chain = std::vector<std::string>;
namespace json = boost::json;

// The modulus p of Fq. Texts at or above it are reduced rather than refused: kP reads as 0 and
// kPPlusOne as 1. In the G1 table the row with x = p therefore fails on the curve equation y² = x³
// + 3 (4 against 3), not as a number.
const char* kP = "21888242871839275222246405745257275088696311157297823662689037894645226208583";
const char* kPPlusOne =
    "21888242871839275222246405745257275088696311157297823662689037894645226208584";
// The modulus r of Fr, the field of the public inputs. It is smaller than p and differs from it,
// so the two cannot be exchanged: as a public input this text reads as 0.
const char* kR = "21888242871839275222246405745257275088548364400416034343698204186575808495617";
// One text covers a point off the curve, the infinity forms and a curve point outside the
// subgroup, so a test that expects it cannot tell which check refused the point.
const char* kNotOnCurve = "point not on curve or wrong subgroup";

// display() puts a fixed prefix before the caller's detail. to_error() must carry the same text
// into the general error type, because the chains compared in the tables below are built from
// those messages.
TEST(VerifierError, DisplayTexts) {
  EXPECT_EQ(VerifierError::invalid_coordinate("abc").display(), "invalid coordinate array: abc");
  EXPECT_EQ(VerifierError::malformed_json("abc").display(), "malformed JSON structure: abc");
  EXPECT_EQ(VerifierError::invalid_point().display(), "point not on curve or wrong subgroup");
  EXPECT_EQ(VerifierError::invalid_point().to_error().message(), kNotOnCurve);
  EXPECT_EQ(VerifierError::malformed_json("x").kind(), VerifierError::Kind::kMalformedJson);
}

// The defaults are the G1 generator (1, 2). Every accepted row reduces to it, including p + 1 for
// x and −(p − 2) for y, so no row sets its own coordinates.
struct G1Case {
  const char* name;
  std::optional<std::string> json;  // nullopt: the value is absent
  Chain error;                      // empty: accepted
  const char* x = "1";              // expected coordinates when accepted
  const char* y = "2";
};

// −(p − 2), which is 2 modulo p.
const char* kMinusPMinus2 =
    "-21888242871839275222246405745257275088696311157297823662689037894645226208581";

// The rows fix the order of the checks: array, length, then type and text of x before those of y,
// and the curve equation last. For ["x",2] the text of x is reported although y has the wrong
// type. The pair (1, 3) fails because 9 is not 1 + 3. The infinity form is refused as the plain
// pair (0, 1), since 1 is not 3 and the third element is not looked at.
TEST(ParseG1, Table) {
  const G1Case cases[] = {
      {"absent", std::nullopt, {"G1 point must be an array"}},
      {"object", R"({"x":"1"})", {"G1 point must be an array"}},
      {"string", R"("1")", {"G1 point must be an array"}},
      {"null", "null", {"G1 point must be an array"}},
      {"empty", "[]", {"invalid coordinate array: expected at least two coordinates for G1"}},
      {"one", R"(["1"])", {"invalid coordinate array: expected at least two coordinates for G1"}},
      {"numbers", "[1,2]", {"G1 x must be string"}},
      {"y number", R"(["1",2])", {"G1 y must be string"}},
      {"x bad before y type", R"(["x",2])", {"invalid Fq element: x"}},
      {"x text", R"(["x","2"])", {"invalid Fq element: x"}},
      {"y text", R"(["1","y"])", {"invalid Fq element: y"}},
      {"x empty", R"(["","2"])", {"invalid Fq element: "}},
      {"x hex", R"(["0x1","2"])", {"invalid Fq element: 0x1"}},
      {"x space", R"([" 1","2"])", {"invalid Fq element:  1"}},
      {"generator", R"(["1","2"])", {}},
      {"generator with z", R"(["1","2","1"])", {}},
      {"third element ignored", R"(["1","2","0"])", {}},
      {"third element any", R"(["1","2",{"a":[]}])", {}},
      {"x wraps", std::string(R"([")") + kPPlusOne + R"(","2"])", {}},
      {"negative wraps", std::string(R"(["1",")") + kMinusPMinus2 + R"("])", {}},
      {"plus sign", R"(["+1","+2"])", {}},
      {"infinity form", R"(["0","1","0"])", {kNotOnCurve}},
      {"zero zero", R"(["0","0"])", {kNotOnCurve}},
      {"off curve", R"(["1","3"])", {kNotOnCurve}},
      {"x is p", std::string(R"([")") + kP + R"(","2"])", {kNotOnCurve}},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure. The checks in the loop are EXPECT, so one bad row does not
    // hide the later ones.
    SCOPED_TRACE(c.name);
    std::optional<json::value> v;
    if (c.json) v = json::parse(*c.json);
    // A null pointer stands for a member that is absent, while the "null" row passes a pointer to
    // a present JSON null. Both must give the same message.
    const auto got = parse_g1(v ? &*v : nullptr);
    EXPECT_EQ(chain_of(got), c.error);
    // got is tested again because a failed EXPECT does not stop the row, and the lines below
    // dereference the result.
    if (c.error.empty() && got) {
      EXPECT_EQ(got->x().to_decimal(), c.x);
      EXPECT_EQ(got->y().to_decimal(), c.y);
    }
  }
}

// The G2 generator's coordinates as JSON strings.
const std::string kGx0 =
    "\"10857046999023057135944570762232829481370756359578518086990519993285655852781\"";
const std::string kGx1 =
    "\"11559732032986387107991004021392285783925812861821192530917403151452391805634\"";
const std::string kGy0 =
    "\"8495653923123431417604973247489272438418190587263600148770280649306958101930\"";
const std::string kGy1 =
    "\"4082367875863433681332203403145435568316851327593401208105741076214120093531\"";

// A G2 form from the four component texts (JSON) and what follows the two pairs.
std::string g2_json(const std::string& x0, const std::string& x1, const std::string& y0,
                    const std::string& y1, const std::string& tail = R"(,["1","0"])") {
  // The texts are pasted in unchanged, so the caller decides the JSON type: passing 1 gives a
  // number, while the kG constants carry their own quotes and give strings. The tail brings its
  // own leading comma, and an empty tail leaves just the two pairs.
  return "[[" + x0 + "," + x1 + "],[" + y0 + "," + y1 + "]" + tail + "]";
}

// There are no expected coordinates here, because every accepted row spells the G2 generator.
struct G2Case {
  const char* name;
  std::optional<std::string> json;
  Chain error;
};

// Type, length and text faults each have their own message, and the x pair is reported before the
// y pair. The component rows break one place of the generator at a time, or two to show which
// comes first, so the expected message can have no other source.
TEST(ParseG2, Table) {
  // Held by value, because the object it is taken from is a temporary that ends with this
  // statement. It is turned back into text in its row so that it passes through the same parse as
  // the others.
  const json::value bad_subgroup = json_object(text_of(kBadSubgroupProofPath)).at("pi_b");
  const G2Case cases[] = {
      {"absent", std::nullopt, {"G2 point must be an array"}},
      {"object", "{}", {"G2 point must be an array"}},
      {"string", R"("1")", {"G2 point must be an array"}},
      {"empty", "[]", {"invalid coordinate array: expected at least two coordinate pairs for G2"}},
      {"one pair",
       R"([["1","2"]])",
       {"invalid coordinate array: expected at least two coordinate pairs for G2"}},
      {"x not array", R"(["1",["1","2"]])", {"G2 x must be an array"}},
      {"x and y not arrays", R"(["1","2"])", {"G2 x must be an array"}},
      {"y not array", R"([["1","2"],"1"])", {"G2 y must be an array"}},
      {"x short",
       R"([["1"],["1","2"]])",
       {"invalid coordinate array: G2 coordinates must have two Fq components"}},
      {"y short",
       R"([["1","2"],[]])",
       {"invalid coordinate array: G2 coordinates must have two Fq components"}},
      {"x.c0 number", g2_json("1", kGx1, kGy0, kGy1), {"G2 x.c0 must be string"}},
      {"x.c1 number", g2_json(kGx0, "1", kGy0, kGy1), {"G2 x.c1 must be string"}},
      {"y.c0 null", g2_json(kGx0, kGx1, "null", kGy1), {"G2 y.c0 must be string"}},
      {"y.c1 array", g2_json(kGx0, kGx1, kGy0, "[]"), {"G2 y.c1 must be string"}},
      // Each component is tested and parsed before the next one is looked at.
      {"x.c0 text before x.c1 type", g2_json("\"z\"", "1", kGy0, kGy1), {"invalid Fq element: z"}},
      {"x.c1 text before y.c0 type", g2_json(kGx0, "\"q\"", "1", kGy1), {"invalid Fq element: q"}},
      {"generator", g2_json(kGx0, kGx1, kGy0, kGy1), {}},
      {"generator without z", g2_json(kGx0, kGx1, kGy0, kGy1, ""), {}},
      {"extra elements ignored",
       "[[\"10857046999023057135944570762232829481370756359578518086990519993285655852781\","
       "\"11559732032986387107991004021392285783925812861821192530917403151452391805634\",7],"
       "[\"8495653923123431417604973247489272438418190587263600148770280649306958101930\","
       "\"4082367875863433681332203403145435568316851327593401208105741076214120093531\",{}],9]",
       {}},
      {"infinity form", R"([["0","0"],["1","0"],["0","0"]])", {kNotOnCurve}},
      {"off curve", g2_json(kGx0, kGx1, "\"1\"", kGy1), {kNotOnCurve}},
      {"outside subgroup", to_text(bad_subgroup), {kNotOnCurve}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::value> v;
    if (c.json) v = json::parse(*c.json);
    const auto got = parse_g2(v ? &*v : nullptr);
    EXPECT_EQ(chain_of(got), c.error);
    if (c.error.empty() && got) {
      // Comparing with the library's own generator also ties down the component order: the first
      // text of each pair is c0 and the second c1.
      EXPECT_EQ(*got, G2Affine::generator());
    }
  }
}

// Calls the check directly on built points, so a refusal here cannot come from JSON handling. The
// generator is the accepted counterpart to the two refusals.
TEST(ValidateG2, RefusesPointsOffTheTwistOrOutsideTheSubgroup) {
  EXPECT_TRUE(validate_g2(G2Affine::generator()).has_value());
  // Using the generator's x as y as well gives coordinates that are valid field elements but do
  // not satisfy the twist's equation.
  const auto off = validate_g2(G2Affine(G2Curve::kGeneratorX, G2Curve::kGeneratorX));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(chain(off.error()), Chain{kNotOnCurve});
  const json::value bad = json_object(text_of(kBadSubgroupProofPath)).at("pi_b");
  // xs and ys refer into bad, which has to outlive them.
  const auto& xs = bad.as_array()[0].as_array();
  const auto& ys = bad.as_array()[1].as_array();
  // Dereferences the parse result unchecked, so it may be used only on strings known to be
  // decimal, as the fixture's components are.
  const auto fq = [](const json::value& v) {
    return *Fq::from_decimal(v.as_string().c_str());
  };
  const G2Affine q(Fq2{fq(xs[0]), fq(xs[1])}, Fq2{fq(ys[0]), fq(ys[1])});
  // Without this the refusal below would prove nothing about the subgroup, since a point off the
  // twist is refused too. Only a point that passes the curve equation shows that membership is
  // tested separately.
  ASSERT_TRUE(q.is_on_curve());
  EXPECT_FALSE(validate_g2(q).has_value());
}

// Signs are accepted and the value is reduced modulo p, so -1 becomes p − 1, which ends in 582
// where p ends in 583. A lone sign, a hex prefix and a trailing space are refused, and the message
// repeats the text as given; for an empty text it ends after the colon and space.
TEST(DecimalToFq, Table) {
  EXPECT_EQ(decimal_to_fq(kPPlusOne)->to_decimal(), "1");
  EXPECT_EQ(decimal_to_fq("-1")->to_decimal(),
            "21888242871839275222246405745257275088696311157297823662689037894645226208582");
  EXPECT_EQ(decimal_to_fq("0")->to_decimal(), "0");
  EXPECT_EQ(chain_of(decimal_to_fq("")), Chain{"invalid Fq element: "});
  EXPECT_EQ(chain_of(decimal_to_fq("0x1")), Chain{"invalid Fq element: 0x1"});
  EXPECT_EQ(chain_of(decimal_to_fq("-")), Chain{"invalid Fq element: -"});
  EXPECT_EQ(chain_of(decimal_to_fq("1 ")), Chain{"invalid Fq element: 1 "});
}

// values holds the reduced inputs in decimal and is compared only when error is empty.
struct InputsCase {
  const char* name;
  const char* json;
  Chain error;
  std::vector<const char*> values;
};

// A text that is no number gets the context "public input #i", counted from 0, while a wrong type
// has a message without an index. Elements are handled in turn: in ["1","x",3] the text at index 1
// is reported, not the number at index 2. The modulus here is r, so -1 becomes r − 1, ending in
// 616.
TEST(PublicInputs, Table) {
  // A named string, because the table keeps only the pointer from c_str() and the text must live
  // until the loop has ended.
  const std::string r_text = std::string("[\"") + kR + "\"]";
  const InputsCase cases[] = {
      {"empty", "[]", {}, {}},
      {"two", R"(["1","2"])", {}, {"1", "2"}},
      {"wraps", r_text.c_str(), {}, {"0"}},
      {"negative",
       R"(["-1"])",
       {},
       {"21888242871839275222246405745257275088548364400416034343698204186575808495616"}},
      {"number", R"(["1", 2])", {"public input must be string"}, {}},
      {"null", "[null]", {"public input must be string"}, {}},
      {"text", R"(["5","abc"])", {"public input #1", "invalid Fr element: abc"}, {}},
      {"first failure wins", R"(["1","x",3])", {"public input #1", "invalid Fr element: x"}, {}},
      {"space", R"([" 1"])", {"public input #0", "invalid Fr element:  1"}, {}},
      {"empty string", R"([""])", {"public input #0", "invalid Fr element: "}, {}},
      {"object", R"({"0":"1"})", {"public inputs must be a JSON array"}, {}},
      {"string", R"("1")", {"public inputs must be a JSON array"}, {}},
      {"bare number", "1", {"public inputs must be a JSON array"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = public_inputs_from_json_str(c.json);
    EXPECT_EQ(chain_of(got), c.error);
    if (c.error.empty() && got) {
      // ASSERT, since the loop below indexes got by the expected length and a shorter result would
      // be read past its end.
      ASSERT_EQ(got->size(), c.values.size());
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        EXPECT_EQ((*got)[i].to_decimal(), c.values[i]);
      }
    }
  }
}

TEST(JsonSyntax, ErrorsComeFromTheJsonReaderWithoutContext) {
  for (const char* text : {"", "[", "{\"pi_a\":", "[1,]", "{} {}", "nul", "[\"\\x\"]", "[01]"}) {
    SCOPED_TRACE(text);
    for (const auto& got :
         {chain_of(public_inputs_from_json_str(text)), chain_of(proof_from_json_str(text)),
          chain_of(verification_key_from_json_str(text))}) {
      // This also fails for a text that was accepted, because chain_of then returns an empty list.
      // It must stop the test, as got[0] is read next.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].find(" at line "), std::string::npos) << got[0];
    }
  }
  // Position of the fault.
  EXPECT_EQ(chain_of(public_inputs_from_json_str("[\n  1,\n  ]"))[0].substr(
                chain_of(public_inputs_from_json_str("[\n  1,\n  ]"))[0].find(" at line ")),
            " at line 3 column 3");
}

// The example key, edited member by member.
class KeyCases : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts from a freshly
  // parsed key. The tests edit copies and take the good members back from here.
  json::object key = json_object(text_of(kKeyPath));
  // Sends the edited object through the text reader, as a file's content would go. An empty result
  // means that the key was accepted.
  Chain load(const json::object& o) { return chain_of(verification_key_from_json_str(to_text(o))); }
};

TEST_F(KeyCases, ExampleKeyLoads) {
  const auto k = verification_key_from_json_str(to_text(key));
  // The streamed message is evaluated only on failure. On success chain_of(k) is empty and has no
  // element 0.
  ASSERT_TRUE(k.has_value()) << chain_of(k)[0];
  // One entry more than the number of public inputs: the example key has nPublic 1 and so two IC
  // entries.
  EXPECT_EQ(k->ic.size(), 2u);
  // vk_alpha_1[0] as snarkjs wrote it in testdata/groth16/verification_key.json.
  EXPECT_EQ(k->alpha_1.x().to_decimal(),
            "695049531152050184919990485502146496699091997300642561637399203581192973615");
}

// The count must be a non-negative JSON integer that fits in 64 bits, and IC must have one entry
// more. A first name of the wrong type is an error even beside a valid alternative. In "first name
// wins" the 7 would call for 8 entries, so acceptance shows that the 1 was used.
TEST_F(KeyCases, NumberOfPublicInputs) {
  struct Case {
    const char* name;
    std::optional<std::string> n_public;      // JSON text of nPublic, nullopt: absent
    std::optional<std::string> n_public_alt;  // JSON text of n_public
    Chain error;
  };
  // The values are parsed and serialized again before the reader sees them. Boost.JSON holds 1.0,
  // 1e0 and 18446744073709551616 as doubles, so these arrive in floating-point form, while
  // 18446744073709551615 still fits an unsigned 64-bit integer and arrives digit for digit.
  const Case cases[] = {
      {"one", "1", std::nullopt, {}},
      {"alternative name", std::nullopt, "1", {}},
      {"first name wins", "1", "7", {}},
      {"string", "\"1\"", std::nullopt, {"missing nPublic in verification key"}},
      {"string with valid alternative", "\"1\"", "1", {"missing nPublic in verification key"}},
      {"both absent", std::nullopt, std::nullopt, {"missing nPublic in verification key"}},
      {"negative", "-1", std::nullopt, {"missing nPublic in verification key"}},
      {"fraction", "1.0", std::nullopt, {"missing nPublic in verification key"}},
      {"exponent", "1e0", std::nullopt, {"missing nPublic in verification key"}},
      {"null", "null", std::nullopt, {"missing nPublic in verification key"}},
      {"beyond 64 bits",
       "18446744073709551616",
       std::nullopt,
       {"missing nPublic in verification key"}},
      {"two with two entries",
       "2",
       std::nullopt,
       {"IC length mismatch: expected 3 entries, found 2"}},
      {"zero with two entries",
       "0",
       std::nullopt,
       {"IC length mismatch: expected 1 entries, found 2"}},
      // n + 1 does not fit in 64 bits: no wrap-around to an empty IC list.
      {"largest",
       "18446744073709551615",
       std::nullopt,
       {"IC length mismatch: expected 18446744073709551616 entries, found 2"}},
      {"int64 largest",
       "9223372036854775807",
       std::nullopt,
       {"IC length mismatch: expected 9223372036854775808 entries, found 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object o = key;
    // Removes the key's own count first, so that a row without n_public really has none.
    o.erase("nPublic");
    if (c.n_public) o["nPublic"] = json::parse(*c.n_public);
    if (c.n_public_alt) o["n_public"] = json::parse(*c.n_public_alt);
    EXPECT_EQ(load(o), c.error);
  }
  // The wrap-around case with an empty IC array.
  json::object o = key;
  // With two entries a count wrapped to 0 would still be refused as a mismatch. Only an empty IC
  // would match it and be accepted, so this pairing is the one that matters.
  o["nPublic"] = json::parse("18446744073709551615");
  o["IC"] = json::array();
  EXPECT_EQ(load(o), (Chain{"IC length mismatch: expected 18446744073709551616 entries, found 0"}));
}

// A bad point gives two messages: the member's name outside and the point's own error inside.
// Entries of IC share the context "IC entry", without an index. An IC that is absent or no array
// has a single message instead. The last row shows that entries may repeat.
TEST_F(KeyCases, PointsAndTheirContexts) {
  struct Case {
    const char* name;
    const char* member;
    std::optional<std::string> value;  // nullopt: remove the member
    Chain error;
  };
  const Case cases[] = {
      {"alpha absent", "vk_alpha_1", std::nullopt, {"vk_alpha_1", "G1 point must be an array"}},
      {"alpha off curve", "vk_alpha_1", R"(["1","3"])", {"vk_alpha_1", kNotOnCurve}},
      {"alpha short",
       "vk_alpha_1",
       R"(["1"])",
       {"vk_alpha_1", "invalid coordinate array: expected at least two coordinates for G1"}},
      {"beta absent", "vk_beta_2", std::nullopt, {"vk_beta_2", "G2 point must be an array"}},
      {"gamma not array", "vk_gamma_2", "7", {"vk_gamma_2", "G2 point must be an array"}},
      {"delta infinity",
       "vk_delta_2",
       R"([["0","0"],["1","0"],["0","0"]])",
       {"vk_delta_2", kNotOnCurve}},
      {"delta bad text",
       "vk_delta_2",
       g2_json("\"w\"", kGx1, kGy0, kGy1),
       {"vk_delta_2", "invalid Fq element: w"}},
      {"IC absent", "IC", std::nullopt, {"missing IC array in verification key"}},
      {"IC object", "IC", "{}", {"missing IC array in verification key"}},
      {"IC entry type", "IC", R"([["1","2"],[1,2]])", {"IC entry", "G1 x must be string"}},
      {"IC entry infinity", "IC", R"([["0","1","0"],["1","2"]])", {"IC entry", kNotOnCurve}},
      {"IC entries generators", "IC", R"([["1","2"],["1","2"]])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object o = key;
    if (c.value) {
      o[c.member] = json::parse(*c.value);
    } else {
      o.erase(c.member);
    }
    EXPECT_EQ(load(o), c.error);
  }
}

// Several members are broken at once and then repaired one by one, so each step shows which fault
// is reported first: the count, alpha, beta, gamma, delta, then the presence of IC. The steps
// build on each other and cannot be reordered.
TEST_F(KeyCases, FirstFailureInOrderIsReported) {
  json::object o = key;
  o["nPublic"] = "1";
  o.erase("vk_alpha_1");
  EXPECT_EQ(load(o), Chain{"missing nPublic in verification key"});
  o["nPublic"] = 1;
  o.erase("IC");
  EXPECT_EQ(load(o), (Chain{"vk_alpha_1", "G1 point must be an array"}));
  o["vk_alpha_1"] = key["vk_alpha_1"];
  // gamma stays broken until after the beta check, so the same edit serves two steps: first it
  // must be hidden by beta, then it must be reported ahead of delta.
  o["vk_gamma_2"] = 1;
  o["vk_beta_2"] = 1;
  EXPECT_EQ(load(o), (Chain{"vk_beta_2", "G2 point must be an array"}));
  o["vk_beta_2"] = key["vk_beta_2"];
  o["vk_delta_2"] = 1;
  EXPECT_EQ(load(o), (Chain{"vk_gamma_2", "G2 point must be an array"}));
  o["vk_gamma_2"] = key["vk_gamma_2"];
  EXPECT_EQ(load(o), (Chain{"vk_delta_2", "G2 point must be an array"}));
  o["vk_delta_2"] = key["vk_delta_2"];
  EXPECT_EQ(load(o), Chain{"missing IC array in verification key"});
  o["IC"] = json::parse(R"([["1","2"]])");
  EXPECT_EQ(load(o), Chain{"IC length mismatch: expected 2 entries, found 1"});
  // Three entries match the count of 2 set below, so the length check passes. The second entry
  // fails on the curve before the third, which is not even an array, is reached.
  o["IC"] = json::parse(R"([["1","2"],["1","3"],{}])");
  o["nPublic"] = 2;
  EXPECT_EQ(load(o), (Chain{"IC entry", kNotOnCurve}));
  // An empty object and a document that is an array give the same error: a top level that is no
  // object is treated as one without members.
  EXPECT_EQ(load(json::object()), Chain{"missing nPublic in verification key"});
  EXPECT_EQ(chain_of(verification_key_from_json_str("[1]")),
            Chain{"missing nPublic in verification key"});
}

TEST_F(KeyCases, AlternativeMemberNamesLoadTheSameKey) {
  json::object o = key;
  o["n_public"] = o["nPublic"];
  o.erase("nPublic");
  o["vk_gamma_abc_1"] = o["IC"];
  o.erase("IC");
  const auto a = verification_key_from_json_str(to_text(key));
  const auto b = verification_key_from_json_str(to_text(o));
  // Both results are dereferenced below, so the test must end here if either key was refused.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->alpha_1, b->alpha_1);
  EXPECT_EQ(a->beta_2, b->beta_2);
  EXPECT_EQ(a->gamma_2, b->gamma_2);
  EXPECT_EQ(a->delta_2, b->delta_2);
  EXPECT_EQ(a->ic, b->ic);
  // The alternative is consulted only when the first name is absent.
  json::object both = o;
  // o still holds a valid list under vk_gamma_abc_1, so the error shows that an IC of the wrong
  // type is not replaced by it.
  both["IC"] = "not an array";
  EXPECT_EQ(load(both), Chain{"missing IC array in verification key"});
}

// As with the key, the member's name is the context of the point's error. The rows with two bad
// members show that pi_a and pi_b are each reported before pi_c. Changing protocol or removing
// curve has no effect on the result.
TEST(ProofReader, MembersAndContexts) {
  const json::object proof = json_object(text_of(kProofPath));
  struct Case {
    const char* name;
    // A list, so that a row can break two members at once; nullopt removes the member.
    std::vector<std::pair<const char*, std::optional<std::string>>> edits;
    Chain error;
  };
  const Case cases[] = {
      {"unchanged", {}, {}},
      {"pi_a absent", {{"pi_a", std::nullopt}}, {"pi_a", "G1 point must be an array"}},
      {"pi_b absent", {{"pi_b", std::nullopt}}, {"pi_b", "G2 point must be an array"}},
      {"pi_c absent", {{"pi_c", std::nullopt}}, {"pi_c", "G1 point must be an array"}},
      {"pi_a and pi_c bad",
       {{"pi_a", "[]"}, {"pi_c", "1"}},
       {"pi_a", "invalid coordinate array: expected at least two coordinates for G1"}},
      {"pi_b and pi_c bad",
       {{"pi_b", "[]"}, {"pi_c", "1"}},
       {"pi_b", "invalid coordinate array: expected at least two coordinate pairs for G2"}},
      {"pi_c off curve", {{"pi_c", R"(["1","3","1"])"}}, {"pi_c", kNotOnCurve}},
      {"pi_a infinity", {{"pi_a", R"(["0","1","0"])"}}, {"pi_a", kNotOnCurve}},
      {"other members ignored", {{"protocol", "5"}, {"curve", std::nullopt}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object o = proof;
    for (const auto& [name, value] : c.edits) {
      if (value) {
        o[name] = json::parse(*value);
      } else {
        o.erase(name);
      }
    }
    EXPECT_EQ(chain_of(proof_from_json_str(to_text(o))), c.error);
  }
  // An array document counts as having no members, so the first point looked for, pi_a, is the one
  // reported.
  EXPECT_EQ(chain_of(proof_from_json_str("[]")), (Chain{"pi_a", "G1 point must be an array"}));
  EXPECT_EQ(chain_of(proof_from_json_str(text_of(kBadSubgroupProofPath))),
            (Chain{"pi_b", kNotOnCurve}));
}

class FileCases : public ::testing::Test {
 protected:
  ostrel::testkit::TempDir dir;
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir.path() / name;
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a string.
    EXPECT_TRUE(ostrel::core::write_file(path, bytes).has_value());
    return path.string();
  }
};

// Trailing NULs are removed first and trailing white space after them, each once. So "{}",
// newline, NULs becomes "{}", but in "{}", NUL, space only the space goes and the NUL stays. White
// space is meant in the Unicode sense, as the U+00A0, U+3000 and U+2028 row shows. A file with
// nothing left is no error at this stage.
TEST_F(FileCases, TrimmingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;  // nullopt: a UTF-8 error
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal converted to std::string would end at
  // the first one. The refused bytes are 0xff, which never occurs in UTF-8, a lead byte without
  // its continuation, an overlong form and an encoded surrogate.
  const Case cases[] = {
      {"plain", "{}", "{}"},
      {"newline and NULs", "{}\n\0\0\0"s, "{}"},
      {"NULs only", "\0\0"s, ""},
      {"empty", "", ""},
      {"white space only", " \t\r\n", ""},
      {"leading white space stays", "  {}", "  {}"},
      {"unicode white space", "[]\u00a0\u3000\u2028 \n", "[]"},
      {"inner NUL stays", "{\0}"s, "{\0}"s},
      {"NUL before white space", "{}\0 "s, "{}\0"s},
      {"invalid UTF-8", "[\xff]", std::nullopt},
      {"invalid UTF-8 before NULs", "[]\xc3\0\0"s, std::nullopt},
      {"overlong encoding", "[\xc0\xaf]", std::nullopt},
      {"surrogate", "[\xed\xa0\x80]", std::nullopt},
      {"valid multibyte", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]", "[\"\xc3\xa9\xf0\x9f\x98\x80\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row writes the same file name, so the table relies on each write replacing the former
    // content.
    const auto got = read_json_trimmed(write("f.json", c.bytes));
    if (c.text) {
      ASSERT_TRUE(got.has_value()) << chain_of(got)[0];
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      // No cause: the UTF-8 error stands alone, without an outer context.
      EXPECT_EQ(got.error().cause(), nullptr);
      EXPECT_NE(got.error().message().find("UTF-8"), std::string::npos);
    }
  }
}

// The chains have exactly one message, the system's text with its error number: 2 is ENOENT and 21
// is EISDIR on Linux. Neither the path nor the calling function is added, so callers that want the
// file name must add it themselves.
TEST_F(FileCases, FileSystemErrorsAreReturnedUnchanged) {
  const auto missing = read_json_trimmed(dir.path() / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(chain(missing.error()), Chain{"No such file or directory (os error 2)"});
  const auto is_dir = load_verification_key(dir.path());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(chain(is_dir.error()), Chain{"Is a directory (os error 21)"});
  const auto vk_missing = load_verification_key(dir.path() / "vk.json");
  EXPECT_EQ(chain_of(vk_missing), Chain{"No such file or directory (os error 2)"});
}

TEST_F(FileCases, ProofFileEndingWithNewlineAndNulsParses) {
  // The NULs come after the newline, so both trimming steps are needed before the JSON parser gets
  // the text; left in place, the NULs would be extra characters after the document.
  const std::string path = write("proof.json", text_of(kProofPath) + "\n" + std::string(40, '\0'));
  const auto text = read_json_trimmed(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(proof_from_json_str(*text).has_value());
  const auto key =
      load_verification_key(write("vk.json", text_of(kKeyPath) + std::string("\n\0", 2)));
  EXPECT_TRUE(key.has_value());
  // Eight NULs trim to an empty text. Reading therefore succeeds and the failure comes from the
  // JSON parser, at the very start of its input.
  const auto nul_only = load_verification_key(write("nul.json", std::string(8, '\0')));
  ASSERT_FALSE(nul_only.has_value());
  EXPECT_NE(nul_only.error().message().find(" at line 1 column 1"), std::string::npos);
}

}  // namespace

namespace {

// The writers against snarkjs's own files: reading each and writing it back
// gives the bytes snarkjs wrote (its layout, and vk_alphabeta_12 recomputed
// from the key's points).
TEST(SnarkjsJson, WritingWhatWasReadGivesSnarkjsBytes) {
  const auto key = load_verification_key(kKeyPath);
  ASSERT_TRUE(key) << key.error().message();
  // A byte comparison, so member order, indentation and line ends count as well as the values.
  EXPECT_EQ(verification_key_to_json(*key), text_of(kKeyPath));

  for (const auto& [proof_path, public_path] :
       {std::pair{kProofPath, kPublicPath}, std::pair{kProof2Path, kPublic2Path}}) {
    const auto proof = proof_from_json_str(text_of(proof_path));
    ASSERT_TRUE(proof) << proof.error().message();
    // The reader ignores the third element of each point and the protocol and curve members, so
    // the writer has to supply these itself for the bytes to agree.
    EXPECT_EQ(proof_to_json(*proof), text_of(proof_path)) << proof_path;
    const auto signals = public_inputs_from_json_str(text_of(public_path));
    ASSERT_TRUE(signals) << signals.error().message();
    // This holds because the file's numbers are already below r. A larger one would be reduced on
    // reading and written back as a different text.
    EXPECT_EQ(public_signals_to_json(*signals), text_of(public_path)) << public_path;
  }
}

}  // namespace
