// Public test vectors: the Ethereum precompiles for BN254 addition, scalar
// multiplication and pairing checks (EIP-196/197, go-ethereum's files) and
// SageMath-generated scalar multiplications (constantine's files).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/bn254/bn254.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254_test;
using namespace ostrel::bn254;

using Bytes = std::vector<std::uint8_t>;

// The precompiles read missing trailing input as zeros and ignore what follows the expected
// length; resize does both.
Bytes padded(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

std::optional<Fq> fq_be(const Bytes& b, std::size_t off) {
  // The fixed-size span does not check bounds, so off + 32 must lie within b. The tests ensure it
  // by padding the input or by checking its length first.
  return Fq::from_bytes_be(std::span<const std::uint8_t, 32>(b.data() + off, 32));
}

bool all_zero(const Bytes& b, std::size_t off, std::size_t n) {
  for (std::size_t i = off; i < off + n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// EIP-196 G1 encoding: x‖y big-endian, (0, 0) is the point at infinity.
std::optional<G1Affine> g1_from_eth(const Bytes& b, std::size_t off) {
  // Has to come before the curve check: (0, 0) does not satisfy y² = x³ + 3 and would be refused
  // as a point.
  if (all_zero(b, off, 64)) return G1Affine();
  const auto x = fq_be(b, off);
  const auto y = fq_be(b, off + 32);
  if (!x || !y) return std::nullopt;
  const G1Affine p(*x, *y);
  if (!p.is_on_curve()) return std::nullopt;
  return p;
}

// EIP-197 G2 encoding: x.c1‖x.c0‖y.c1‖y.c0 (imaginary part first).
std::optional<G2Affine> g2_from_eth(const Bytes& b, std::size_t off) {
  if (all_zero(b, off, 128)) return G2Affine();
  const auto x1 = fq_be(b, off);
  const auto x0 = fq_be(b, off + 32);
  const auto y1 = fq_be(b, off + 64);
  const auto y0 = fq_be(b, off + 96);
  if (!x0 || !x1 || !y0 || !y1) return std::nullopt;
  // Fq2 takes the real part first while the bytes carry the imaginary part first, hence the swap
  // between reading order and argument order.
  const G2Affine q(Fq2{*x0, *x1}, Fq2{*y0, *y1});
  // The G2 curve has points outside the subgroup of order r, so the curve equation alone is not
  // enough. G1 has cofactor 1, which is why g1_from_eth stops at that equation.
  if (!q.is_on_curve() || !is_in_g2_subgroup(q)) return std::nullopt;
  return q;
}

Bytes g1_to_eth(const G1Affine& p) {
  Bytes out(64, 0);
  // Infinity has no affine coordinates to read; its encoding is the zeroed buffer as it stands.
  if (p.is_identity()) return out;
  const Limbs coords[2] = {p.x().to_limbs(), p.y().to_limbs()};
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < 32; ++i) {
      // Fills each 32-byte half from its end: for c = 1 and i = 0 the lowest byte of y goes to
      // out[63].
      out[c * 32 + 31 - i] = static_cast<std::uint8_t>(coords[c][i / 8] >> (8 * (i % 8)));
    }
  }
  return out;
}

Limbs scalar_be(const Bytes& b, std::size_t off) {
  Limbs k{};
  for (int i = 0; i < 32; ++i) {
    // The first byte is the most significant: i = 0 lands in k[3] at shift 56, i = 31 in k[0] at
    // shift 0.
    k[(31 - i) / 8] |= static_cast<std::uint64_t>(b[off + i]) << (8 * ((31 - i) % 8));
  }
  return k;
}

const boost::json::array& geth_vectors(const char* name) {
  // Each file is parsed once and kept until the program ends. Map elements do not move when others
  // are added, so references returned earlier stay valid.
  static std::map<std::string, boost::json::value> cache;
  auto& v = cache[name];
  // A new entry starts as null, which marks it as not loaded; if reading throws, it stays null and
  // the next call tries again.
  if (v.is_null()) v = read_json(testdata_path(std::string("eip196-197-geth/") + name));
  return v.as_array();
}

std::string str(const boost::json::value& v, const char* key) {
  return std::string(v.as_object().at(key).as_string());
}

TEST(EthereumVectors, G1Addition) {
  const auto& vectors = geth_vectors("bn256Add.json");
  // The exact count makes a truncated or replaced file fail, where the loop alone would pass on
  // fewer vectors or none.
  ASSERT_EQ(vectors.size(), 16u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(str(v, "Name"));
    const Bytes in = padded(bytes_from_hex(str(v, "Input")), 128);
    const auto a = g1_from_eth(in, 0);
    const auto b = g1_from_eth(in, 64);
    ASSERT_TRUE(a && b);
    // One point has many Jacobian representations, so sums are converted to affine before their
    // bytes are compared.
    const G1Affine sum = (G1Jacobian(*a) + G1Jacobian(*b)).to_affine();
    EXPECT_EQ(g1_to_eth(sum), bytes_from_hex(str(v, "Expected")));
    EXPECT_EQ(g1_to_eth(G1Jacobian(*a).add_mixed(*b).to_affine()), g1_to_eth(sum));
  }
}

TEST(EthereumVectors, G1ScalarMultiplication) {
  const auto& vectors = geth_vectors("bn256ScalarMul.json");
  ASSERT_EQ(vectors.size(), 19u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(str(v, "Name"));
    const Bytes in = padded(bytes_from_hex(str(v, "Input")), 96);
    const auto p = g1_from_eth(in, 0);
    ASSERT_TRUE(p);
    const Limbs k = scalar_be(in, 64);  // not reduced modulo r
    EXPECT_EQ(g1_to_eth(scalar_mul(*p, k).to_affine()), bytes_from_hex(str(v, "Expected")));
  }
}

TEST(EthereumVectors, PairingChecks) {
  const auto& vectors = geth_vectors("bn256Pairing.json");
  ASSERT_EQ(vectors.size(), 14u);
  int expected_false = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(str(v, "Name"));
    const Bytes in = bytes_from_hex(str(v, "Input"));
    // One pair takes 192 bytes, 64 for the G1 point and 128 for the G2 point. Nothing is padded
    // here, and an empty input is valid: it gives no pairs and a product of one.
    ASSERT_EQ(in.size() % 192, 0u);
    std::vector<G1Affine> ps;
    std::vector<G2Affine> qs;
    for (std::size_t off = 0; off < in.size(); off += 192) {
      const auto p = g1_from_eth(in, off);
      const auto q = g2_from_eth(in, off + 64);
      ASSERT_TRUE(p && q);
      ps.push_back(*p);
      qs.push_back(*q);
    }
    const bool one = multi_pairing(ps, qs).is_one();
    const Bytes expect = bytes_from_hex(str(v, "Expected"));
    ASSERT_EQ(expect.size(), 32u);
    // The precompile answers with a 32-byte big-endian word holding 0 or 1, so the last byte
    // decides.
    EXPECT_EQ(one, expect[31] == 1);
    expected_false += expect[31] == 0;
    // The product of separate pairings agrees with the shared loop.
    Fq12 product = Fq12::one();
    for (std::size_t i = 0; i < ps.size(); ++i) product *= pairing(ps[i], qs[i]);
    EXPECT_EQ(product.is_one(), one);
  }
  // Makes sure the file holds negative cases; without them a multi_pairing that gave one for any
  // input would pass.
  EXPECT_EQ(expected_false, 2);  // jeff6 and one_point
}

const boost::json::value& at(const boost::json::value& v, const char* key) {
  return v.as_object().at(key);
}

// Hex coordinates of the constantine files (not Montgomery form).
Fq fq_hex(const boost::json::value& v) {
  // from_canonical refuses a value that is not below p, so a bad coordinate throws here and cannot
  // pass as its reduced equivalent.
  const auto f = Fq::from_canonical(limbs_from_hex(v.as_string()));
  if (!f) throw std::invalid_argument("coordinate not below p");
  return *f;
}

// Builds the point without a curve check; the test asserts that for P, while Q only serves as the
// expected value.
G1Affine g1_from_sage(const boost::json::value& v) {
  return G1Affine(fq_hex(at(v, "x")), fq_hex(at(v, "y")));
}
G2Affine g2_from_sage(const boost::json::value& v) {
  return G2Affine(Fq2{fq_hex(at(at(v, "x"), "c0")), fq_hex(at(at(v, "x"), "c1"))},
                  Fq2{fq_hex(at(at(v, "y"), "c0")), fq_hex(at(at(v, "y"), "c1"))});
}

class ScalarMulVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(ScalarMulVectors, MatchSage) {
  const std::string name = GetParam();
  const auto doc = read_json(testdata_path("constantine-scalar-mul/" + name));
  // The group is stated once per file and decides how all its points are parsed.
  const bool g2 = at(doc, "group").as_string() == "G2";
  const auto& vectors = at(doc, "vectors").as_array();
  ASSERT_EQ(vectors.size(), 40u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(at(v, "id").as_int64());
    const Limbs k = limbs_from_hex(at(v, "scalar").as_string());
    if (g2) {
      const G2Affine p = g2_from_sage(at(v, "P"));
      ASSERT_TRUE(p.is_on_curve());
      // Beyond validating P, this exercises the subgroup check on points that must pass it.
      EXPECT_TRUE(is_in_g2_subgroup(p));
      EXPECT_EQ(scalar_mul(p, k).to_affine(), g2_from_sage(at(v, "Q")));
    } else {
      const G1Affine p = g1_from_sage(at(v, "P"));
      ASSERT_TRUE(p.is_on_curve());
      EXPECT_EQ(scalar_mul(p, k).to_affine(), g1_from_sage(at(v, "Q")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Constantine, ScalarMulVectors,
                         ::testing::Values("tv_BN254_Snarks_scalar_mul_G1_32bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G1_64bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G1_128bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G1_254bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G2_32bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G2_64bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G2_128bit.json",
                                           "tv_BN254_Snarks_scalar_mul_G2_254bit.json"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names may hold only letters, digits and underscores, so the
                           // common prefix and the extension are cut:
                           // "tv_BN254_Snarks_scalar_mul_G1_32bit.json" becomes "G1_32bit". What
                           // remains must differ between files.
                           n = n.substr(std::string("tv_BN254_Snarks_scalar_mul_").size());
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
