// write_development_key with chosen secrets on a circuit assembled here: every
// point of the key against values worked out independently — the Lagrange
// bases from the product formula Π (τ − ωʲ)/(ωⁱ − ωʲ) and the roots as powers
// of 5, where the library uses the closed form and its root table.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/formats/r1cs.hpp"
#include "ostrel/setup/setup.hpp"
#include "ostrel/testing/process.hpp"
#include "r1cs_builder.hpp"
#include "zkey_bytes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ostrel::bn254::Fr;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;
using ostrel::bn254::scalar_mul;
using ostrel::setup::Secrets;
using namespace ostrel::setup::testkit;

// A primitive 2^k-th root of unity: 5^((r − 1)/2^k).
Fr root(unsigned k) {
  // The modulus r is odd, so subtracting 1 from the lowest limb cannot borrow from the next one.
  // The loop then halves r − 1 k times; the division is exact because 2^28 divides r − 1 for BN254
  // and the tests ask for k of at most 4.
  Limbs e = FrParams::kModulus;
  e[0] -= 1;
  for (unsigned i = 0; i < k; ++i) {
    // One right shift across four little-endian limbs. Going upwards matters: the low bit of e[l +
    // 1] is carried into bit 63 of e[l] before e[l + 1] is itself shifted. The top limb takes in a
    // zero.
    for (int l = 0; l < 4; ++l) e[l] = (e[l] >> 1) | (l < 3 ? e[l + 1] << 63 : 0);
  }
  // 5 is not a square in this field, so the power has order exactly 2^k and not a smaller one. It
  // also gives root(k + 1)² = root(k), which ties the two domains used below together.
  return Fr::from_u64(5).pow(e);
}

// L_i(x) on the domain {ω⁰, …, ω^(size−1)}, by the product formula.
Fr lagrange(const Fr& x, const Fr& omega, std::size_t size, std::size_t i) {
  Fr wi = Fr::one();
  for (std::size_t t = 0; t < i; ++t) wi *= omega;
  Fr num = Fr::one(), den = Fr::one(), wj = Fr::one();
  // wj advances in the loop header, so it still moves to the next root when the body skips j == i.
  for (std::size_t j = 0; j < size; ++j, wj *= omega) {
    if (j == i) continue;
    num *= x - wj;
    den *= wi - wj;
  }
  // The roots are distinct and j == i was skipped, so den is not zero. Collecting the products
  // first costs one inversion instead of size − 1.
  return num * den.inverse();
}

G1Affine g1(const Fr& k) {
  return scalar_mul(G1Affine::generator(), k).to_affine();
}
G2Affine g2(const Fr& k) {
  return scalar_mul(G2Affine::generator(), k).to_affine();
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory iteration order is unspecified, so the names are sorted to make listings comparable.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The values differ from each other, so using one secret in place of another changes the expected
// points. τ = 7 lies on neither domain: 7^16 = 33232930569601 is far below r and so is not 1.
const Secrets kSecrets{Fr::from_u64(7), Fr::from_u64(11), Fr::from_u64(13), Fr::from_u64(17),
                       Fr::from_u64(19)};

TEST(SetupLibrary, EveryPointOfTheKeyMatchesAnIndependentComputation) {
  const R1csFile file;  // 3 constraints, 2 public signals, 6 wires
  const auto r1cs = ostrel::formats::parse_r1cs(file.bytes());
  ASSERT_TRUE(r1cs) << r1cs.error().message();
  ostrel::testkit::TempDir tmp;
  const fs::path zkey_path = tmp.path() / "k.zkey";
  const fs::path vk_path = tmp.path() / "vk.json";
  const auto summary =
      ostrel::setup::write_development_key(*r1cs, kSecrets, zkey_path, vk_path, {.threads = 2});
  ASSERT_TRUE(summary) << summary.error().message();
  // Six rows round up to the next power of two, 8.
  EXPECT_EQ(summary->domain_size, 8u);  // 3 + 2 + 1 rows

  const Fr& tau = kSecrets.tau;
  const std::size_t n = 8, n_public = 2, n_wires = 6, n_constraints = 3;
  // omega spans the 8-point domain of the constraints; omega2 spans the doubled 16-point domain
  // needed for the H points, and its even powers are the powers of omega.
  const Fr omega = root(3), omega2 = root(4);
  std::vector<Fr> u(n_wires), v(n_wires), w(n_wires);
  // Builds each wire's A, B and C polynomials evaluated at τ: a coefficient in constraint c
  // contributes itself times L_c(τ). Contributions are summed because a wire may occur in several
  // constraints.
  for (std::size_t c = 0; c < n_constraints; ++c) {
    const Fr l = lagrange(tau, omega, n, c);
    std::vector<Fr>* polys[3] = {&u, &v, &w};
    for (unsigned m = 0; m < 3; ++m) {
      for (const Term& t : file.constraints[c][m]) {
        (*polys[m])[t.wire] += *Fr::from_canonical(t.coeff) * l;
      }
    }
  }
  // Wires 0, 1 and 2 each get an extra A entry of one in rows 3, 4 and 5, the rows that follow the
  // constraints. Wire 2 therefore has two A contributions, from rows 0 and 5.
  for (std::size_t s = 0; s <= n_public; ++s) u[s] += lagrange(tau, omega, n, n_constraints + s);

  const Bytes zkey = read_bytes(zkey_path.string());
  const Bytes header = section(zkey, 2);
  // The points start at byte 84 with 64 bytes for G1 and 128 for G2: 84, 148, 212, 340, 468 and
  // 532, which ends at 660.
  ASSERT_EQ(header.size(), 660u);
  EXPECT_EQ(u32_at(header, 72), n_wires);
  EXPECT_EQ(u32_at(header, 76), n_public);
  EXPECT_EQ(u32_at(header, 80), n);
  EXPECT_EQ(g1_lem(&header[84]), g1(kSecrets.alpha));
  EXPECT_EQ(g1_lem(&header[148]), g1(kSecrets.beta));
  EXPECT_EQ(g2_lem(&header[212]), g2(kSecrets.beta));
  EXPECT_EQ(g2_lem(&header[340]), g2(kSecrets.gamma));
  EXPECT_EQ(g1_lem(&header[468]), g1(kSecrets.delta));
  EXPECT_EQ(g2_lem(&header[532]), g2(kSecrets.delta));

  const Bytes ic = section(zkey, 3), a = section(zkey, 5), b1 = section(zkey, 6),
              b2 = section(zkey, 7), c = section(zkey, 8), h = section(zkey, 9);
  ASSERT_EQ(ic.size(), 64 * (n_public + 1));
  ASSERT_EQ(a.size(), 64 * n_wires);
  ASSERT_EQ(b1.size(), 64 * n_wires);
  ASSERT_EQ(b2.size(), 128 * n_wires);
  // The constant and the public wires are left out here because their points are in IC: 6 − 2 − 1
  // = 3 points, 192 bytes.
  ASSERT_EQ(c.size(), 64 * (n_wires - n_public - 1));
  ASSERT_EQ(h.size(), 64 * n);
  const Fr gamma_inv = kSecrets.gamma.inverse(), delta_inv = kSecrets.delta.inverse();
  for (std::size_t s = 0; s < n_wires; ++s) {
    SCOPED_TRACE("wire " + std::to_string(s));
    EXPECT_EQ(g1_lem(&a[64 * s]), g1(u[s]));
    EXPECT_EQ(g1_lem(&b1[64 * s]), g1(v[s]));
    EXPECT_EQ(g2_lem(&b2[128 * s]), g2(v[s]));
    // The same combination serves both sections. Wires 0 to 2 are divided by γ and go to IC, wires
    // 3 to 5 are divided by δ and go to C, where wire 3 is entry 0.
    const Fr k = kSecrets.beta * u[s] + kSecrets.alpha * v[s] + w[s];
    if (s <= n_public) {
      EXPECT_EQ(g1_lem(&ic[64 * s]), g1(k * gamma_inv));
    } else {
      EXPECT_EQ(g1_lem(&c[64 * (s - n_public - 1)]), g1(k * delta_inv));
    }
  }
  // Wire 5 appears only in C: no A or B point.
  EXPECT_TRUE(g1_lem(&a[64 * 5]).is_identity());
  EXPECT_TRUE(g2_lem(&b2[128 * 5]).is_identity());
  for (std::size_t j = 0; j < n; ++j) {
    // H point j takes the odd index 2j + 1 of the 16-point basis, so j = 7 uses index 15. The odd
    // powers of omega2 are the half of the doubled domain that lies outside the 8-point one.
    EXPECT_EQ(g1_lem(&h[64 * j]), g1(lagrange(tau, omega2, 2 * n, 2 * j + 1) * delta_inv))
        << "H point " << j;
  }

  // Coefficients: A and B terms in file order, then one A row per public
  // signal, values times R² (R = 2^256).
  const Bytes coeffs = section(zkey, 4);
  // Three A terms, four B terms and three public rows make 10 entries. C terms are not stored.
  ASSERT_EQ(u32_at(coeffs, 0), 3u + 4u + 3u);
  ASSERT_EQ(coeffs.size(), 4 + 10 * 44u);
  // 2^512 reduced modulo r, which is R² for R = 2^256.
  const Fr r2 = Fr::from_u64(2).pow(Limbs{512, 0, 0, 0});
  const struct {
    std::uint32_t matrix, constraint, signal;
    Fr value;
  } expect[] = {{0, 0, 2, Fr::one()},       {1, 0, 3, Fr::one()}, {0, 1, 4, Fr::one()},
                {1, 1, 4, Fr::one()},       {0, 2, 0, Fr::one()}, {1, 2, 2, Fr::one()},
                {1, 2, 3, Fr::from_u64(3)}, {0, 3, 0, Fr::one()}, {0, 4, 1, Fr::one()},
                {0, 5, 2, Fr::one()}};
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    const std::size_t at = 4 + 44 * i;
    EXPECT_EQ(u32_at(coeffs, at), expect[i].matrix) << i;
    EXPECT_EQ(u32_at(coeffs, at + 4), expect[i].constraint) << i;
    EXPECT_EQ(u32_at(coeffs, at + 8), expect[i].signal) << i;
    // The 32 bytes are compared as raw limbs, without the from_montgomery step the points go
    // through, so the R² factor stays visible.
    EXPECT_EQ(limbs_le(&coeffs[at + 12]), (expect[i].value * r2).to_limbs()) << i;
  }

  // The verification key JSON repeats the header points and IC.
  const json::object vk = json::parse(ostrel::testkit::read_file(vk_path)).as_object();
  EXPECT_EQ(vk.at("nPublic").as_int64(), 2);
  const auto& ic_json = vk.at("IC").as_array();
  ASSERT_EQ(ic_json.size(), 3u);
  for (std::size_t s = 0; s < 3; ++s) {
    EXPECT_EQ(ic_json[s].as_array()[0].as_string(), g1_lem(&ic[64 * s]).x().to_decimal());
    EXPECT_EQ(ic_json[s].as_array()[1].as_string(), g1_lem(&ic[64 * s]).y().to_decimal());
  }
  EXPECT_EQ(vk.at("vk_alpha_1").as_array()[0].as_string(), g1(kSecrets.alpha).x().to_decimal());
  // Index [1][1] is the second half of y, so G2 coordinates are written with c0 before c1.
  EXPECT_EQ(vk.at("vk_delta_2").as_array()[1].as_array()[1].as_string(),
            g2(kSecrets.delta).y().c1.to_decimal());
}

TEST(SetupLibrary, TauOnTheEvaluationDomainIsRefused) {
  const auto r1cs = ostrel::formats::parse_r1cs(R1csFile{}.bytes());
  ASSERT_TRUE(r1cs);
  // The first τ is ω³ on the 8-point domain. The second is an odd power of the 16th root, so it
  // lies only on the doubled domain, and the third, 1, lies on both.
  for (const Fr& tau :
       {root(3).pow(Limbs{3, 0, 0, 0}), root(4).pow(Limbs{5, 0, 0, 0}), Fr::one()}) {
    ostrel::testkit::TempDir tmp;
    Secrets secrets = kSecrets;
    secrets.tau = tau;
    const auto result = ostrel::setup::write_development_key(*r1cs, secrets, tmp.path() / "k.zkey",
                                                             tmp.path() / "vk.json");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("evaluation domain"), std::string::npos);
    EXPECT_TRUE(listing(tmp.path()).empty());
  }
}

TEST(SetupLibrary, DomainSizeFollowsSnarkjs) {
  // The rule is constraints + outputs + inputs + 1, rounded up to a power of two and at least 2.
  // So 509 + 1 + 1 + 1 = 512 stays at 512, one more constraint moves to 1024, and an empty circuit
  // with its single row still gets 2.
  const struct {
    std::uint32_t constraints, outputs, inputs, domain;
  } cases[] = {{0, 0, 0, 2},       {1, 0, 0, 2},
               {2, 0, 0, 4},       {3, 0, 0, 4},
               {3, 1, 0, 8},       {6, 2, 2, 16},
               {509, 1, 1, 512},   {510, 1, 1, 1024},
               {4088, 1, 1, 4096}, {(1u << 27) - 1, 0, 0, 1u << 27}};
  for (const auto& c : cases) {
    ostrel::formats::R1cs r1cs;
    r1cs.n_constraints = c.constraints;
    r1cs.n_pub_out = c.outputs;
    r1cs.n_pub_in = c.inputs;
    const auto domain = ostrel::setup::domain_size_for(r1cs);
    ASSERT_TRUE(domain) << c.constraints;
    EXPECT_EQ(*domain, c.domain) << c.constraints << " constraints";
  }
  ostrel::formats::R1cs too_big;
  // With the constant's row this is 2^27 + 1 rows, so the domain would be 2^28. Its doubled domain
  // would need a 2^29-th root of unity, which the field lacks.
  too_big.n_constraints = 1u << 27;
  const auto domain = ostrel::setup::domain_size_for(too_big);
  ASSERT_FALSE(domain);
  EXPECT_NE(domain.error().message().find("more than the 2^27"), std::string::npos);
}

TEST(SetupLibrary, DrawnSecretsAreNonZeroAndDistinct) {
  auto a = ostrel::setup::draw_secrets();
  auto b = ostrel::setup::draw_secrets();
  ASSERT_TRUE(a && b);
  for (const Secrets* s : {&*a, &*b}) {
    for (const Fr* f : {&s->tau, &s->alpha, &s->beta, &s->gamma, &s->delta})
      EXPECT_FALSE(f->is_zero());
  }
  // Two draws with equal values would point to a fixed source; by chance this is negligible in a
  // field of about 2^254 elements.
  EXPECT_NE(a->tau, b->tau);
  EXPECT_NE(a->tau, a->alpha);
  ostrel::setup::wipe(*a);
  EXPECT_TRUE(a->tau.is_zero() && a->delta.is_zero());
}

}  // namespace
