// The .zkey and .wtns readers: the example files of testdata/groth16, and
// tables of damaged copies (truncated, oversized, inconsistent), each of which
// must be refused with a message naming the fault.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "ostrel/bn254/msm.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/formats/wtns.hpp"
#include "ostrel/formats/zkey.hpp"
#include "ostrel/testing/process.hpp"
#include "test_files.hpp"

namespace {

using namespace prover_test;
using namespace ostrel::formats;
using ostrel::bn254::Fq;
using ostrel::bn254::FqParams;
using ostrel::bn254::FrParams;

// The outermost message and every cause, one per line.
std::string full_message(const ostrel::Error& e) {
  std::string out = e.message();
  for (const auto& c : e.causes()) out += "\n" + c;
  return out;
}

// The example circuit (testdata/groth16/chain.circom), as `snarkjs r1cs info`
// reports it: 1003 wires, 1000 constraints, one public output. Its A and B
// matrices hold 1000 and 1 + 2 * 999 terms, and the key adds one A term for
// each of the nPublic + 1 public-input rows.
constexpr std::size_t kExampleVars = 1003;
// 1000 + 1999 + 2 = 3001 records, so the coefficient check splits this key into three chunks of at
// most 1024.
constexpr std::size_t kExampleCoefficients = 1000 + (1 + 2 * 999) + 2;

TEST(ProverFiles, ReadsTheExampleKey) {
  auto key = ZkeyFile::open(example_zkey());
  ASSERT_TRUE(key) << full_message(key.error());
  const ZkeyHeader& h = key->header();
  EXPECT_EQ(h.n_vars, kExampleVars);
  EXPECT_EQ(h.n_public, 1u);
  // 1000 constraints and 2 public-input rows make 1002 rows, and the next power of two is 1024.
  EXPECT_EQ(h.domain_size, 1024u);
  EXPECT_EQ(h.log_domain, 10u);
  EXPECT_EQ(key->coefficient_count(), kExampleCoefficients);
  EXPECT_TRUE(key->coefficients_sorted());
  // Section 10: the circuit hash and count (68 bytes), then three records of
  // 392 bytes plus their parameters: two names ("testdata first
  // contribution", "testdata second contribution": 2 + 27 and 2 + 28 bytes)
  // and the beacon's name, iteration exponent and 32-byte hash (2 + 21, 2, 2 + 32).
  const std::pair<ZkeySection, std::size_t> sizes[] = {
      {ZkeySection::kHeader, 4},
      {ZkeySection::kGroth16Header, 660},
      {ZkeySection::kIc, 2 * 64},
      {ZkeySection::kCoefficients, 4 + 44 * kExampleCoefficients},
      {ZkeySection::kA, kExampleVars * 64},
      {ZkeySection::kB1, kExampleVars * 64},
      {ZkeySection::kB2, kExampleVars * 128},
      {ZkeySection::kC, (kExampleVars - 1 - 1) * 64},  // nVars - nPublic - 1 points
      {ZkeySection::kH, 1024 * 64},
      {ZkeySection::kContributions, 68 + 3 * 392 + (2 + 27) + (2 + 28) + (2 + 21 + 2 + 2 + 32)}};
  // The sizes in the table are written out from the counts and not taken from the reader's
  // constants, so a wrong constant there would show up here.
  for (const auto& [id, size] : sizes) {
    EXPECT_EQ(key->section(id).size(), size) << static_cast<int>(id);
  }
  // The header points are those of the matching verification key (read by the
  // verifier's JSON reader from the decimal text).
  auto vk = ostrel::formats::load_verification_key(example_vkey());
  // The two files encode the same points differently, as binary limbs and as decimal text, so
  // agreement checks the limb order and the Montgomery conversion as well as the offsets.
  ASSERT_TRUE(vk);
  EXPECT_EQ(h.alpha_1, vk->alpha_1);
  EXPECT_EQ(h.beta_2, vk->beta_2);
  EXPECT_EQ(h.gamma_2, vk->gamma_2);
  EXPECT_EQ(h.delta_2, vk->delta_2);
}

TEST(ProverFiles, ReadsTheExampleWitnesses) {
  using ostrel::bn254::Fr;
  struct Case {
    std::filesystem::path file;
    std::uint64_t a, b;  // the circuit inputs (testdata/groth16/inputN.json)
    const char* out;     // the public signal snarkjs wrote (publicN.json)
  };
  const Case cases[] = {
      {example_wtns(), 3, 11,
       "5908985694894821868192442553267071999289991112141307375638871206850010928327"},
      {second_wtns(), 7, 2,
       "13815567418710536622711321126645330031784834635178324152015625273513280666125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto w = WtnsFile::open(c.file);
    ASSERT_TRUE(w) << full_message(w.error());
    // This has to be an ASSERT: value does not check its index, and the loop below reads up to
    // wire 1002.
    ASSERT_EQ(w->size(), kExampleVars);
    EXPECT_EQ(w->values().size(), kExampleVars * 32);
    EXPECT_EQ(w->value(0), Fr::one());
    EXPECT_EQ(w->value(1).to_decimal(), c.out);
    // Every value, recomputed from the inputs: 1, out, a, b, s[0] .. s[998]
    // with s[0] = a * b, s[i] = s[i-1] * (s[i-1] + b) and out = s[999].
    const Fr a = Fr::from_u64(c.a), b = Fr::from_u64(c.b);
    EXPECT_EQ(w->value(2), a);
    EXPECT_EQ(w->value(3), b);
    // With inputs 3 and 11 the chain starts at s[0] = 33, and s[1] = 33 * (33 + 11) = 1452.
    Fr s = a * b;
    // The 999 stored values fill wires 4 to 1002, the last one. Each comparison comes before the
    // step, so after the loop s holds s[999], which has no wire of its own in this range and is
    // compared with the output on wire 1.
    for (std::size_t i = 0; i < 999; ++i) {
      ASSERT_EQ(w->value(4 + i), s) << "s[" << i << "]";
      s = s * (s + b);
    }
    EXPECT_EQ(w->value(1), s);
  }
}

TEST(ProverFiles, MissingAndSpecialFiles) {
  ostrel::testkit::TempDir dir;
  auto missing = ZkeyFile::open(dir.path() / "nope.zkey");
  ASSERT_FALSE(missing);
  // A file that cannot be opened is reported by MappedFile::open itself, and the readers pass that
  // error on without their "invalid ..." context, so the whole message can be compared.
  EXPECT_EQ(missing.error().message(), "failed to open " + (dir.path() / "nope.zkey").string());
  // Opening a directory for reading succeeds on Linux, so it is the file type test after fstat
  // that refuses it.
  auto directory = WtnsFile::open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), dir.path().string() + " is not a regular file");
  write_bytes(dir.path() / "empty", "");
  auto empty = ZkeyFile::open(dir.path() / "empty");
  ASSERT_FALSE(empty);
  // An empty file maps without error and is refused later by the container reader. The text
  // therefore sits in a cause below the context line, and full_message is needed to find it.
  EXPECT_NE(full_message(empty.error()).find("truncated file: 0 bytes"), std::string::npos);
}

// Every prefix cut at a section boundary, inside each section header and body,
// and at a spread of other offsets, is refused as truncated.
template <class Reader>
void check_truncations(const std::filesystem::path& original, const char* context) {
  const std::string bytes = read_bytes(original);
  const Container c = Container::parse(bytes);
  // The file header is 12 bytes long, three 4-byte fields, so these cuts fall before, inside and
  // between the fields, right at the header's end and just after it. The last one drops a single
  // byte from the file.
  std::vector<std::size_t> cuts = {0, 1, 3, 4, 8, 11, 12, 13, bytes.size() - 1};
  for (const auto& [id, body] : c.sections) {
    const std::size_t at = c.header_offset(id);
    // A section header is a 4-byte id and an 8-byte length. Offset 0 cuts before the header, 1 to
    // 11 inside it, 12 leaves a header without a body, 13 a single body byte, and the last two
    // stop halfway through the body and one byte short of its end.
    for (std::size_t d :
         {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{11}, std::size_t{12},
          std::size_t{13}, 12 + body.size() / 2, 12 + body.size() - 1}) {
      // An offset at or past the end would leave the file whole, and the reader would rightly
      // accept it.
      if (at + d < bytes.size()) cuts.push_back(at + d);
    }
  }
  // 7919 leaves 47 when divided by 64, so successive cuts land at different places within the
  // 64-byte points instead of repeating the same one.
  for (std::size_t at = 17; at < bytes.size(); at += 7919) cuts.push_back(at);
  ostrel::testkit::TempDir dir;
  const auto path = dir.path() / "cut";
  for (const std::size_t cut : cuts) {
    write_bytes(path, bytes.substr(0, cut));
    auto r = Reader::open(path);
    ASSERT_FALSE(r) << "cut at " << cut;
    // The context is the outermost message and the truncation its direct cause, so the two levels
    // are checked apart. The null test is an ASSERT because the next line dereferences the cause.
    EXPECT_EQ(r.error().message(), std::string(context) + path.string()) << cut;
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("truncated file"), std::string::npos)
        << "cut at " << cut << ": " << r.error().cause()->message();
  }
}

TEST(ProverFiles, TruncatedKeysAreRefused) {
  check_truncations<ZkeyFile>(example_zkey(), "invalid proving key ");
}
TEST(ProverFiles, TruncatedWitnessesAreRefused) {
  check_truncations<WtnsFile>(example_wtns(), "invalid witness ");
}

// One row of a damage table. apply either edits the parsed parts or fills raw with a complete file
// image; a raw that is not empty takes precedence over the parts.
struct Damage {
  const char* name;
  std::function<void(Container&, std::string& raw)> apply;  // edit the parts, or the raw bytes
  const char* expected;                                     // part of the innermost message
};

template <class Reader>
void check_damage(const std::filesystem::path& original, const std::vector<Damage>& table) {
  const std::string bytes = read_bytes(original);
  ostrel::testkit::TempDir dir;
  const auto path = dir.path() / "damaged";
  for (const auto& d : table) {
    // Parsed afresh for each row, so that one row's damage does not carry over into the next.
    Container c = Container::parse(bytes);
    std::string raw;
    d.apply(c, raw);
    // serialize writes section lengths that agree with the edited bodies. Rows that need a wrong
    // length field, or bytes past the last section, build raw themselves.
    write_bytes(path, raw.empty() ? c.serialize() : raw);
    auto r = Reader::open(path);
    ASSERT_FALSE(r) << d.name;
    const std::string message = full_message(r.error());
    // Searching the joined message lets a row expect text from any level of the error, without
    // knowing how many contexts were added around it.
    EXPECT_NE(message.find(d.expected), std::string::npos) << d.name << ":\n" << message;
  }
}

// Copies the limbs as they lie in memory, which gives the file's little-endian order on a
// little-endian machine.
std::string limbs_bytes(const ostrel::bn254::Limbs& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 32);
}

// A point of the twist y² = x³ + 3/(9+u) outside G2 (testdata/groth16).
std::string twist_point_outside_g2() {
  const auto text = read_bytes(groth16_dir() / "proof1_pi_b_outside_g2.json");
  const auto json = boost::json::parse(text);
  const auto& pb = json.at("pi_b").as_array();
  auto fq = [&](std::size_t i, std::size_t j) {
    // i selects the x or y coordinate and j the component of that Fq2 element.
    return *Fq::from_decimal(std::string(pb[i].as_array()[j].as_string()));
  };
  const ostrel::bn254::G2Affine p(ostrel::bn254::Fq2{fq(0, 0), fq(0, 1)},
                                  ostrel::bn254::Fq2{fq(1, 0), fq(1, 1)});
  // Confirms that the point satisfies the curve equation. Were it off the curve, read_g2 would
  // give the same message, and the beta_2 row below would no longer exercise the subgroup test.
  EXPECT_TRUE(p.is_on_curve());
  const auto stored = ostrel::bn254::to_stored(p);
  return std::string(reinterpret_cast<const char*>(stored.data()), stored.size());
}

TEST(ProverFiles, DamagedKeysNameTheFault) {
  // Offsets in the Groth16 header (section 2).
  constexpr std::size_t kQ = 4, kN8r = 36, kR = 40, kNVars = 72, kNPublic = 76, kDomain = 80,
                        kAlpha = 84, kBeta1 = 148, kBeta2 = 212, kDelta2 = 212 + 128 + 128 + 64;
  const std::string twist = twist_point_outside_g2();
  // Where a count is changed, the row names the first section whose length no longer fits. With
  // nVars 1004 that is section 5, 1004 * 64 = 64256 bytes against the 64192 present, since IC
  // depends on nPublic alone. nPublic 2 shows in IC first, with 3 * 64 = 192, and a doubled domain
  // in H, with 2048 * 64 = 131072.
  const std::vector<Damage> table = {
      {"trailing byte", [](Container& c, std::string& raw) { raw = c.serialize() + '\0'; },
       "1 unexpected bytes after the last section"},
      {"length field too large",
       [](Container& c, std::string& raw) {
         raw = c.serialize();
         // The length field follows the 4-byte id. 2^40 is 1099511627776, far more than the file
         // holds, so the reader must refuse it from the declared number.
         put_u64(raw, c.header_offset(5) + 4, std::uint64_t{1} << 40);
       },
       "section 5 declares 1099511627776 bytes but only"},
      {"wrong magic", [](Container& c, std::string&) { c.magic = "zkez"; },
       "not a zkey file (wrong magic bytes)"},
      {"version 2", [](Container& c, std::string&) { c.version = 2; },
       "unsupported zkey version 2 (expected 1)"},
      {"nine sections", [](Container& c, std::string&) { c.sections.pop_back(); },
       "9 sections declared, expected 10"},
      {"section twice", [](Container& c, std::string&) { c.sections.back().first = 9; },
       "section 9 appears twice"},
      {"unknown section", [](Container& c, std::string&) { c.sections.back().first = 11; },
       "unexpected section id 11"},
      {"PLONK key", [](Container& c, std::string&) { put_u32(c.body(1), 0, 2); },
       "not a Groth16 key: protocol 2 (PLONK)"},
      {"long protocol section", [](Container& c, std::string&) { c.body(1) += "xxxx"; },
       "section 1 (header) has 8 bytes, expected 4"},
      {"short Groth16 header", [](Container& c, std::string&) { c.body(2).pop_back(); },
       "section 2 (Groth16 header) has 659 bytes, expected 660"},
      {"48-byte base field", [](Container& c, std::string&) { put_u32(c.body(2), 0, 48); },
       "base field elements of 48 bytes; BN254 needs 32"},
      {"other base prime", [=](Container& c, std::string&) { c.body(2)[kQ] ^= 2; },
       "the base field prime is not BN254's p"},
      {"31-byte scalars", [=](Container& c, std::string&) { put_u32(c.body(2), kN8r, 31); },
       "scalar field elements of 31 bytes"},
      {"other scalar prime",
       [=](Container& c, std::string&) {
         // The base field prime is a real BN254 modulus but the wrong one of the two, so this
         // catches a reader that mixes up its constants.
         c.body(2).replace(kR, 32, limbs_bytes(FqParams::kModulus));
       },
       "the scalar field prime is not BN254's r"},
      {"nVars one more", [=](Container& c, std::string&) { put_u32(c.body(2), kNVars, 1004); },
       "section 5 (A points) has 64192 bytes, expected 64256"},
      {"nVars zero", [=](Container& c, std::string&) { put_u32(c.body(2), kNVars, 0); },
       "inconsistent header: nVars 0 with nPublic 1"},
      {"nPublic = nVars", [=](Container& c, std::string&) { put_u32(c.body(2), kNPublic, 1003); },
       "inconsistent header: nVars 1003 with nPublic 1003"},
      {"nPublic one more", [=](Container& c, std::string&) { put_u32(c.body(2), kNPublic, 2); },
       "section 3 (IC) has 128 bytes, expected 192"},
      {"domain not a power of two",
       [=](Container& c, std::string&) { put_u32(c.body(2), kDomain, 1000); },
       "domain size 1000 is not a power of two"},
      {"domain too large",
       [=](Container& c, std::string&) { put_u32(c.body(2), kDomain, 1u << 28); },
       "domain size 2^28 is larger than supported (2^27)"},
      {"domain doubled", [=](Container& c, std::string&) { put_u32(c.body(2), kDomain, 2048); },
       "section 9 (H points) has 65536 bytes, expected 131072"},
      {"alpha off the curve", [=](Container& c, std::string&) { c.body(2)[kAlpha + 32] ^= 1; },
       "alpha_1 is not on the curve"},
      {"beta_1 at infinity",
       [=](Container& c, std::string&) { c.body(2).replace(kBeta1, 64, std::string(64, '\0')); },
       "beta_1 is the point at infinity"},
      {"beta_2 outside G2",
       [=](Container& c, std::string&) { c.body(2).replace(kBeta2, 128, twist); },
       "beta_2 is not a point of G2"},
      {"delta_2 coordinate = p",
       [=](Container& c, std::string&) {
         // p itself is the smallest value that is not below p, so this pins the comparison as
         // strict. It replaces the first 32 bytes of the point, one base field element.
         c.body(2).replace(kDelta2, 32, limbs_bytes(FqParams::kModulus));
       },
       "delta_2: coordinate not below p"},
      {"coefficient count one more",
       [](Container& c, std::string&) { put_u32(c.body(4), 0, 3002); },
       "section 4 (coefficients) has 132048 bytes, expected 132092"},
      {"coefficient matrix 2", [](Container& c, std::string&) { put_u32(c.body(4), 4, 2); },
       "coefficient 0: matrix 2 (expected 0 or 1)"},
      {"coefficient constraint outside the domain",
       [](Container& c, std::string&) { put_u32(c.body(4), 4 + 44 * 3 + 4, 1024); },
       "coefficient 3: constraint 1024 outside the domain of size 1024"},
      {"coefficient signal beyond nVars",
       [](Container& c, std::string&) { put_u32(c.body(4), 4 + 44 * 3000 + 8, 1003); },
       "coefficient 3000: signal 1003 but nVars is 1003"},
      {"faults in two chunks of the check: the first is named",
       [](Container& c, std::string&) {
         // Record 2500 lies in the third chunk (2048 to 3071) and record 1100 in the second (1024
         // to 2047). The chunks may finish in either order, yet the lower index has to be the one
         // named.
         put_u32(c.body(4), 4 + 44 * 2500 + 4, 1024);
         // The second fault is of another kind, so the message also shows that the rule named
         // belongs to record 1100 and not to record 2500.
         put_u32(c.body(4), 4 + 44 * 1100 + 8, 1003);
       },
       "coefficient 1100: signal 1003 but nVars is 1003"},
      {"coefficient value = r",
       [](Container& c, std::string&) {
         // Record 7 starts at 4 + 44 * 7 = 312, and its value follows the three 4-byte indices, at
         // 324. As r is the first number not below r, the row tests the exact limit.
         c.body(4).replace(4 + 44 * 7 + 12, 32, limbs_bytes(FrParams::kModulus));
       },
       "coefficient 7: value not below r"},
      {"extra A point", [](Container& c, std::string&) { c.body(5) += std::string(64, '\0'); },
       "section 5 (A points) has 64256 bytes, expected 64192"},
      {"B2 short by one byte", [](Container& c, std::string&) { c.body(7).pop_back(); },
       "section 7 (B2 points) has 128383 bytes, expected 128384"},
      {"C one point short",
       [](Container& c, std::string&) { c.body(8).resize(c.body(8).size() - 64); },
       "section 8 (C points) has 64000 bytes, expected 64064"},
      {"H short by one byte", [](Container& c, std::string&) { c.body(9).pop_back(); },
       "section 9 (H points) has 65535 bytes, expected 65536"},
      {"contributions cut", [](Container& c, std::string&) { c.body(10).resize(10); },
       "section 10 (contributions) has 10 bytes, expected at least 68"},
  };
  check_damage<ZkeyFile>(example_zkey(), table);
}

// The coefficients are checked in chunks of 1024, each knowing the constraint
// before its first: an order broken at a chunk's start or inside one shows.
TEST(ProverFiles, CoefficientOrderIsSeenAcrossTheCheck) {
  const std::string bytes = read_bytes(example_zkey());
  ostrel::testkit::TempDir dir;
  const auto path = dir.path() / "reordered.zkey";
  // Record 1024 opens the second chunk and is compared with record 1023 from the first; record
  // 1500 has its predecessor in the same chunk.
  for (const std::uint32_t i : {1024u, 1500u}) {
    Container c = Container::parse(bytes);
    // Skips the count word and the record's matrix number. Constraint 0 lies within the domain, so
    // the record breaks no rule but the order.
    put_u32(c.body(4), 4 + 44 * i + 4, 0);  // constraint 0 after a later one
    write_bytes(path, c.serialize());
    const auto key = ZkeyFile::open(path);
    // The key must still open, because the order is reported through a flag and is not a condition
    // of validity.
    ASSERT_TRUE(key) << full_message(key.error());
    EXPECT_FALSE(key->coefficients_sorted()) << i;
  }
}

TEST(ProverFiles, DamagedWitnessesNameTheFault) {
  // A count of 1004 calls for 1004 * 32 = 32128 bytes, while the example's 1003 values take 32096.
  // The rows that change a value leave the count and length alone, so they reach the checks of the
  // values themselves.
  const std::vector<Damage> table = {
      {"trailing bytes", [](Container& c, std::string& raw) { raw = c.serialize() + "abc"; },
       "3 unexpected bytes after the last section"},
      {"wrong magic", [](Container& c, std::string&) { c.magic = "zkey"; },
       "not a wtns file (wrong magic bytes)"},
      {"version 1", [](Container& c, std::string&) { c.version = 1; },
       "unsupported wtns version 1 (expected 2)"},
      {"three sections", [](Container& c, std::string&) { c.sections.emplace_back(3, "x"); },
       "3 sections declared, expected 2"},
      {"8-byte elements", [](Container& c, std::string&) { put_u32(c.body(1), 0, 8); },
       "field elements of 8 bytes; BN254 needs 32"},
      {"base prime instead of r",
       [](Container& c, std::string&) {
         // p is larger than r and belongs to the other field, so the reader has to compare the
         // whole prime and not just the element size.
         c.body(1).replace(4, 32, limbs_bytes(FqParams::kModulus));
       },
       "the field prime is not BN254's r"},
      {"long header", [](Container& c, std::string&) { c.body(1) += '\0'; },
       "section 1 (header) has 41 bytes, expected 40"},
      {"count one more", [](Container& c, std::string&) { put_u32(c.body(1), 36, 1004); },
       "section 2 (values) has 32096 bytes, expected 32128"},
      {"value = r",
       [](Container& c, std::string&) {
         // Value 5 begins at byte 160 of the body, which has no count of its own in front; the
         // count is in the header section.
         c.body(2).replace(5 * 32, 32, limbs_bytes(FrParams::kModulus));
       },
       "value 5 is not below r"},
      {"first value 2", [](Container& c, std::string&) { c.body(2)[0] = 2; },
       "the first value is not 1"},
      {"empty",
       [](Container& c, std::string&) {
         // The count and the body are emptied together. With one of them left as it was, the
         // length check would refuse the file before the test for an empty witness.
         put_u32(c.body(1), 36, 0);
         c.body(2).clear();
       },
       "the witness is empty"},
  };
  check_damage<WtnsFile>(example_wtns(), table);
}

// What the writer encodes, the reader returns; the example witness
// re-encoded is byte-identical to the file circom's generator wrote.
TEST(ProverFiles, WitnessWriterAndReaderAgree) {
  auto example = WtnsFile::open(example_wtns());
  ASSERT_TRUE(example) << full_message(example.error());
  std::vector<ostrel::bn254::Fr> values;
  // The values pass through value and so through a full decode, which makes the comparison below
  // cover both directions of the conversion and not a mere copy of bytes.
  for (std::uint32_t i = 0; i < example->size(); ++i) values.push_back(example->value(i));
  const auto bytes = encode_wtns(values);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), read_bytes(example_wtns()));

  ostrel::testkit::TempDir dir;
  // The list begins with 1 because the reader insists on it, and ends with -1, which is stored as
  // r - 1, the largest value the reader accepts.
  const std::vector<ostrel::bn254::Fr> small = {
      ostrel::bn254::Fr::one(), ostrel::bn254::Fr::from_u64(5), -ostrel::bn254::Fr::one()};
  const auto encoded = encode_wtns(small);
  write_bytes(dir.path() / "w.wtns", std::string(encoded.begin(), encoded.end()));
  auto read = WtnsFile::open(dir.path() / "w.wtns");
  ASSERT_TRUE(read) << full_message(read.error());
  // The size must match before the loop, since value does not check the index it is given.
  ASSERT_EQ(read->size(), small.size());
  for (std::uint32_t i = 0; i < small.size(); ++i) EXPECT_EQ(read->value(i), small[i]) << i;
}

}  // namespace
