// The contribution record against keys snarkjs contributed to: the transcript
// hashes, the proof-of-knowledge relations with hashToG2 recomputed here, and
// the same checks on the record this library writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "contribution.hpp"
#include "ostrel/bn254/pairing.hpp"
#include "ostrel/formats/blake2b.hpp"
#include "ostrel/formats/zkey.hpp"
#include "zkey_bytes.hpp"

namespace {

using ostrel::bn254::Fq;
using ostrel::bn254::Fq2;
using ostrel::bn254::Fr;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;
using ostrel::bn254::Limbs;
using namespace ostrel::setup::detail;
using namespace ostrel::formats;

using namespace ostrel::setup::testkit;

// A decoded contributions section. A failed parse can leave earlier records in contributions, so
// the tests assert ok before they look at anything else.
struct Section10 {
  Hash64 circuit_hash{};
  std::vector<Contribution> contributions;
  bool ok = false;
};

// Reads the 64-byte circuit hash, the record count at byte 64 and then the records from byte 68. A
// body too short for these, or for a record's fixed part, returns early with ok still false.
Section10 parse_section10(const Bytes& b) {
  Section10 out;
  if (b.size() < 68) return out;
  std::copy(b.begin(), b.begin() + 64, out.circuit_hash.begin());
  const std::uint32_t n = u32_at(b, 64);
  std::size_t pos = 68;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The fixed part of a record takes 392 bytes: three G1 points (192), one G2 point (128), the
    // transcript (64), then the type and the parameter length (4 each).
    if (b.size() < pos + 3 * 64 + 128 + 64 + 8) return out;
    Contribution c;
    c.delta_after = g1_lem(&b[pos]);
    c.g1_s = g1_lem(&b[pos + 64]);
    c.g1_sx = g1_lem(&b[pos + 128]);
    c.g2_spx = g2_lem(&b[pos + 192]);
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(pos + 320),
              b.begin() + static_cast<std::ptrdiff_t>(pos + 384), c.transcript.begin());
    pos += 384 + 4;  // type
    const std::uint32_t params = u32_at(b, pos);
    pos += 4;
    const std::size_t end = pos + params;
    while (pos < end) {
      const std::uint8_t kind = b[pos];
      // Kind 2 has no length byte, just one value byte after the kind. The others carry a length,
      // so a 12-byte name takes 14 bytes.
      const std::uint8_t len = kind == 2 ? 0 : b[pos + 1];
      if (kind == 1)
        c.name.assign(b.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                      b.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
      pos += kind == 2 ? 2 : 2 + len;
    }
    out.contributions.push_back(std::move(c));
  }
  // Leftover bytes count as a failure too: the records must end exactly where the section does.
  out.ok = pos == b.size();
  return out;
}

// Holds when b1 = x·a1 and b2 = x·a2 for the same x, since both sides then equal e(a1, a2)^x. The
// x itself is never needed.
bool same_ratio(const G1Affine& a1, const G1Affine& b1, const G2Affine& a2, const G2Affine& b2) {
  // e(a1, b2) = e(b1, a2)
  return ostrel::bn254::pairing(a1, b2) == ostrel::bn254::pairing(b1, a2);
}

// snarkjs's checks of every contribution (zkey verify, apart from the
// powers-of-tau part): transcript chain, proof of knowledge, δ update.
void check_chain(const Section10& s) {
  // The chain starts at δ = 1, so the first contribution is measured against the generator itself.
  G1Affine previous_delta = G1Affine::generator();
  for (std::size_t i = 0; i < s.contributions.size(); ++i) {
    SCOPED_TRACE("contribution " + std::to_string(i));
    const Contribution& c = s.contributions[i];
    // The hash starts afresh for each contribution and takes in all earlier records whole, but
    // only g1_s and g1_sx of the current one. Its g2_spx cannot be included, because it is built
    // on a point hashed from this very transcript.
    Blake2b512 h;
    h.update(s.circuit_hash);
    for (std::size_t j = 0; j < i; ++j) {
      const Contribution& p = s.contributions[j];
      h.update(g1_uncompressed(p.delta_after));
      h.update(g1_uncompressed(p.g1_s));
      h.update(g1_uncompressed(p.g1_sx));
      h.update(g2_uncompressed(p.g2_spx));
      h.update(p.transcript);
    }
    h.update(g1_uncompressed(c.g1_s));
    h.update(g1_uncompressed(c.g1_sx));
    EXPECT_EQ(h.finish(), c.transcript);
    const G2Affine g2_sp = hash_to_g2(c.transcript);
    EXPECT_TRUE(g2_sp.is_on_curve());
    EXPECT_TRUE(same_ratio(c.g1_s, c.g1_sx, g2_sp, c.g2_spx));
    // The G2 pair is the one from the line before, so the factor whose knowledge was proved must
    // also be the one that took the previous δ to this one.
    EXPECT_TRUE(same_ratio(previous_delta, c.delta_after, g2_sp, c.g2_spx));
    previous_delta = c.delta_after;
  }
}

TEST(SetupContribution, ReproducesSnarkjsTranscriptsAndHashToG2) {
  // Two contributions and a beacon (testdata/groth16/regenerate.sh).
  const Bytes zkey = read_bytes(std::string(OSTREL_TESTDATA_DIR) + "/groth16/circuit.zkey");
  ASSERT_FALSE(zkey.empty());
  const Section10 s = parse_section10(section(zkey, 10));
  ASSERT_TRUE(s.ok);
  // With a single record the loop over earlier contributions would never run.
  ASSERT_GE(s.contributions.size(), 2u);
  check_chain(s);
  // The last δ is the key's δ₁ (section 2 after n8q, q, n8r, r, three counts,
  // α₁, β₁, β₂, γ₂).
  const Bytes header = section(zkey, 2);
  // The offset comes to 84 bytes of sizes, moduli and counts plus 384 of points, so 468.
  EXPECT_EQ(s.contributions.back().delta_after,
            g1_lem(&header[4 + 32 + 4 + 32 + 12 + 64 + 64 + 128 + 128]));
}

TEST(SetupContribution, OwnRecordPassesTheSameChecksAndRoundTrips) {
  Hash64 circuit_hash{};
  // Multiples of 7 modulo 256 give 64 different bytes, so a shifted or swapped byte shows up in
  // the comparison.
  for (std::size_t i = 0; i < circuit_hash.size(); ++i)
    circuit_hash[i] = static_cast<std::uint8_t>(i * 7);
  // The product is larger than 64 bits, so δ fills more than the lowest limb.
  const Fr delta = Fr::from_u64(0x1234567890abcdefULL) * Fr::from_u64(987654321);
  const Contribution c = make_contribution(circuit_hash, delta, Fr::from_u64(42), "dev-only key");
  EXPECT_EQ(c.delta_after, ostrel::bn254::scalar_mul(G1Affine::generator(), delta).to_affine());
  const std::vector<std::uint8_t> body = encode_contributions(circuit_hash, std::span(&c, 1));
  const Section10 s = parse_section10(body);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.circuit_hash, circuit_hash);
  ASSERT_EQ(s.contributions.size(), 1u);
  EXPECT_EQ(s.contributions[0].name, "dev-only key");
  check_chain(s);
  // A wrong δ in the record breaks the δ relation.
  Section10 forged = s;
  // δ + 1 still gives a valid curve point, so it is the ratio that fails and not the decoding.
  forged.contributions[0].delta_after =
      ostrel::bn254::scalar_mul(G1Affine::generator(), delta + Fr::one()).to_affine();
  EXPECT_FALSE(same_ratio(G1Affine::generator(), forged.contributions[0].delta_after,
                          hash_to_g2(c.transcript), c.g2_spx));
}

TEST(SetupContribution, NamesAreCutAt64Bytes) {
  const Contribution c =
      make_contribution(Hash64{}, Fr::from_u64(3), Fr::from_u64(5), std::string(80, 'x'));
  // The name is read back from the encoded bytes, after both making and encoding the record.
  const Section10 s = parse_section10(encode_contributions(Hash64{}, std::span(&c, 1)));
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.contributions[0].name, std::string(64, 'x'));
}

}  // namespace
