#include "ostrel/setup/setup.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <exception>
#include <vector>

#include "contribution.hpp"
#include "encoding.hpp"
#include "ostrel/bn254/pairing.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/json.hpp"
#include "ostrel/setup/fixed_base.hpp"
#include "parallel.hpp"

namespace ostrel_setup {

namespace {

using ostrel::fail;
using ostrel::Result;
using ostrel::Status;
using ostrel_bn254::Fq;
using ostrel_bn254::Fq12;
using ostrel_bn254::Fq2;
using ostrel_bn254::FrParams;
using ostrel_bn254::G1Affine;
using ostrel_bn254::G2Affine;
using ostrel_bn254::Limbs;
using ostrel_bn254::scalar_mul;

// Largest supported domain: the H points live on the domain of twice the size,
// and r − 1 = 2^28 · odd.
constexpr unsigned kMaxDomainBits = ostrel_bn254::kFrTwoAdicity - 1;

// A vector of values derived from the secrets, overwritten before it is freed.
template <class T>
class WipedVector {
 public:
  explicit WipedVector(std::size_t n) : v_(n) {}
  ~WipedVector() { OPENSSL_cleanse(v_.data(), v_.size() * sizeof(T)); }
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;
  T& operator[](std::size_t i) noexcept { return v_[i]; }
  const T& operator[](std::size_t i) const noexcept { return v_[i]; }
  [[nodiscard]] std::span<T> span() noexcept { return v_; }
  [[nodiscard]] std::size_t size() const noexcept { return v_.size(); }

 private:
  std::vector<T> v_;
};

template <class... T>
void wipe_values(T&... values) noexcept {
  (OPENSSL_cleanse(&values, sizeof(values)), ...);
}

// A uniformly random scalar in [1, r) from getrandom.
Result<Fr> random_scalar() {
  for (;;) {
    std::uint8_t bytes[32];
    std::size_t got = 0;
    while (got < sizeof(bytes)) {
      const ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("the system random generator failed", ostrel::os_error(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    bytes[31] &= 0x3f;  // 254 bits: at least three tries in four are below r
    const auto value = Fr::from_bytes_le(std::span<const std::uint8_t, 32>(bytes, 32));
    OPENSSL_cleanse(bytes, sizeof(bytes));
    if (value && !value->is_zero()) return *value;
  }
}

// The element of Fr whose value is R = 2^256 mod r: multiplying a value v by
// it gives an element whose Montgomery form is v·R² mod r, the coefficient
// encoding of `.zkey` files.
constexpr Fr kMontgomeryR = Fr::from_montgomery(FrParams::kR2);

// m = 2u(6u² + 3u + 1): snarkjs's `vk_alphabeta_12` is e(α, β)^m.
Limbs alphabeta_exponent() noexcept {
  const Fr u = Fr::from_u64(ostrel_bn254::kBnU);
  const Fr six = Fr::from_u64(6), three = Fr::from_u64(3), two = Fr::from_u64(2);
  const Fr m = two * u * (six * u * u + three * u + Fr::one());
  return m.to_limbs();  // m < r, so the reduction left it unchanged
}

boost::json::array g1_json(const G1Affine& p) {
  if (p.is_identity()) return {"0", "1", "0"};
  return {p.x().to_decimal(), p.y().to_decimal(), "1"};
}

boost::json::array fq2_json(const Fq2& v) {
  return {v.c0.to_decimal(), v.c1.to_decimal()};
}

boost::json::array g2_json(const G2Affine& p) {
  if (p.is_identity()) return {fq2_json(Fq2::zero()), fq2_json(Fq2::one()), fq2_json(Fq2::zero())};
  return {fq2_json(p.x()), fq2_json(p.y()), fq2_json(Fq2::one())};
}

struct VerificationKeyPoints {
  std::uint32_t n_public;
  G1Affine alpha_1;
  G2Affine beta_2;
  G2Affine gamma_2;
  G2Affine delta_2;
  std::span<const G1Affine> ic;
};

std::string verification_key_json(const VerificationKeyPoints& vk) {
  const Fq12 alphabeta = ostrel_bn254::pairing(vk.alpha_1, vk.beta_2).pow(alphabeta_exponent());
  boost::json::object json;
  json["protocol"] = "groth16";
  json["curve"] = "bn128";
  json["nPublic"] = vk.n_public;
  json["vk_alpha_1"] = g1_json(vk.alpha_1);
  json["vk_beta_2"] = g2_json(vk.beta_2);
  json["vk_gamma_2"] = g2_json(vk.gamma_2);
  json["vk_delta_2"] = g2_json(vk.delta_2);
  boost::json::array alphabeta_json;
  for (const auto* half : {&alphabeta.c0, &alphabeta.c1}) {
    alphabeta_json.push_back(
        boost::json::array{fq2_json(half->c0), fq2_json(half->c1), fq2_json(half->c2)});
  }
  json["vk_alphabeta_12"] = std::move(alphabeta_json);
  boost::json::array ic;
  for (const G1Affine& p : vk.ic) ic.push_back(g1_json(p));
  json["IC"] = std::move(ic);
  // snarkjs's layout: one blank per level of indentation.
  return ostrel::json::to_pretty(json, 1);
}

void section_header(ostrel::fs::OutputFile& out, std::uint32_t id, std::uint64_t length) {
  out.write_u32(id);
  out.write_u64(length);
}

void write_g1_points(ostrel::fs::OutputFile& out, std::span<const G1Affine> points) {
  std::uint8_t buf[detail::kG1Bytes];
  for (const G1Affine& p : points) {
    detail::put_g1(buf, p);
    out.write(std::span<const std::uint8_t>(buf, sizeof(buf)));
  }
}

void write_g2_points(ostrel::fs::OutputFile& out, std::span<const G2Affine> points) {
  std::uint8_t buf[detail::kG2Bytes];
  for (const G2Affine& p : points) {
    detail::put_g2(buf, p);
    out.write(std::span<const std::uint8_t>(buf, sizeof(buf)));
  }
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

Result<SetupSummary> write_key(const R1cs& r1cs, const Secrets& secrets,
                               const std::filesystem::path& zkey_path,
                               const std::filesystem::path& vk_path, const SetupOptions& options) {
  if (same_file(zkey_path, vk_path)) {
    return fail("the proving key and the verification key must go to different files (both " +
                zkey_path.string() + ")");
  }
  const auto domain = domain_size_for(r1cs);
  if (!domain) return std::unexpected(domain.error());
  const std::uint32_t n = *domain;
  const unsigned k = static_cast<unsigned>(std::countr_zero(n));
  const unsigned threads = detail::resolve_threads(options.threads);
  const std::size_t n_wires = r1cs.n_wires;
  const std::size_t n_public = r1cs.n_public();
  const std::size_t n_constraints = r1cs.n_constraints;
  const std::size_t rows = n_constraints + n_public + 1;

  // Fail early on an unwritable destination, before the expensive part.
  auto zkey = ostrel::fs::OutputFile::create(zkey_path);
  if (!zkey) return std::unexpected(zkey.error());
  auto vk_file = ostrel::fs::OutputFile::create(vk_path);
  if (!vk_file) return std::unexpected(vk_file.error());

  const Fr& tau = secrets.tau;
  const Fr omega = *ostrel_bn254::fr_root_of_unity(k);
  const Fr omega2 = *ostrel_bn254::fr_root_of_unity(k + 1);
  Fr tau_n = tau.pow(Limbs{n, 0, 0, 0});
  Fr tau_2n = tau_n.square();
  if (tau_2n == Fr::one()) {
    wipe_values(tau_n, tau_2n);
    return fail("τ lies in the evaluation domain; draw new secrets");
  }
  Fr gamma_inv = secrets.gamma.inverse();
  Fr delta_inv = secrets.delta.inverse();
  // L_i(τ) = ω^i·(τ^n − 1) / (n·(τ − ω^i)) on the domain of size n, and the
  // same on the domain of size 2n, whose odd points are ω₂·ω^j.
  Fr zn = (tau_n - Fr::one()) * Fr::from_u64(n).inverse();
  Fr z2n_over_delta =
      (tau_2n - Fr::one()) * Fr::from_u64(std::uint64_t{2} * n).inverse() * delta_inv;

  std::vector<Fr> omega_pow(n);
  omega_pow[0] = Fr::one();
  for (std::size_t i = 1; i < n; ++i) omega_pow[i] = omega_pow[i - 1] * omega;

  WipedVector<Fr> lagrange(rows);  // L_c(τ) for the rows in use
  WipedVector<Fr> h(n);            // L'_{2j+1}(τ)/δ
  constexpr std::size_t kGrain = 4096;
  detail::parallel_for(n, kGrain, threads, [&](std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    WipedVector<Fr> den(2 * len), scratch(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
      den[i] = tau - omega_pow[begin + i];
      den[len + i] = tau - omega2 * omega_pow[begin + i];
    }
    // Every denominator is non-zero: τ is not on the domain of size 2n.
    Fr acc = Fr::one();
    for (std::size_t i = 0; i < 2 * len; ++i) {
      scratch[i] = acc;
      acc *= den[i];
    }
    Fr inv = acc.inverse();
    for (std::size_t i = 2 * len; i-- > 0;) {
      const Fr d = den[i];
      den[i] = inv * scratch[i];
      inv *= d;
    }
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t row = begin + i;
      if (row < rows) lagrange[row] = zn * omega_pow[row] * den[i];
      h[row] = z2n_over_delta * omega2 * omega_pow[row] * den[len + i];
    }
    wipe_values(acc, inv);
  });

  // u_s(τ), v_s(τ), w_s(τ): the circuit's polynomials at τ, with the extra
  // A rows that make the public signals independent (snarkjs's `zkey new`).
  WipedVector<Fr> u(n_wires), v(n_wires), w(n_wires);
  for (std::size_t c = 0; c < n_constraints; ++c) {
    const Fr l = lagrange[c];
    for (const R1csTerm& t : r1cs.lc(c, Matrix::A)) u[t.wire] += t.coeff * l;
    for (const R1csTerm& t : r1cs.lc(c, Matrix::B)) v[t.wire] += t.coeff * l;
    for (const R1csTerm& t : r1cs.lc(c, Matrix::C)) w[t.wire] += t.coeff * l;
  }
  for (std::size_t s = 0; s <= n_public; ++s) u[s] += lagrange[n_constraints + s];
  // (β·u_s + α·v_s + w_s)/γ for the public signals, /δ for the others.
  for (std::size_t s = 0; s < n_wires; ++s) {
    w[s] = (secrets.beta * u[s] + secrets.alpha * v[s] + w[s]) *
           (s <= n_public ? gamma_inv : delta_inv);
  }

  // Fixed-base tables for all G1 and G2 multiples of the key.
  const std::size_t g1_count = 3 * n_wires + n;  // A, B1, IC and C, H
  const G1FixedBase g1(G1Affine::generator(), G1FixedBase::best_window(g1_count), threads);
  const G2FixedBase g2(G2Affine::generator(), G2FixedBase::best_window(n_wires), threads);

  const auto g1_one = [&](const Fr& s) {
    return scalar_mul(G1Affine::generator(), s).to_affine();
  };
  const auto g2_one = [&](const Fr& s) {
    return scalar_mul(G2Affine::generator(), s).to_affine();
  };
  const G1Affine alpha_1 = g1_one(secrets.alpha);
  const G1Affine beta_1 = g1_one(secrets.beta);
  const G2Affine beta_2 = g2_one(secrets.beta);
  const G2Affine gamma_2 = g2_one(secrets.gamma);
  const G1Affine delta_1 = g1_one(secrets.delta);
  const G2Affine delta_2 = g2_one(secrets.delta);

  // Section lengths.
  std::uint64_t coefficients = n_public + 1;
  for (std::size_t c = 0; c < n_constraints; ++c) {
    coefficients += r1cs.lc(c, Matrix::A).size() + r1cs.lc(c, Matrix::B).size();
  }
  if (coefficients > 0xffffffffu) return fail("the circuit has too many coefficients for a .zkey");
  constexpr std::uint64_t kCoefficientBytes = 12 + 32;

  Fr s_pok = Fr::one();
  {
    auto drawn = random_scalar();
    if (!drawn) return std::unexpected(drawn.error());
    s_pok = *drawn;
  }
  const detail::Contribution contribution = detail::make_contribution(
      r1cs.digest, secrets.delta, s_pok, std::string(kDevelopmentContributionName));
  wipe_values(s_pok);
  const std::vector<std::uint8_t> section10 =
      detail::contributions_section(r1cs.digest, std::span(&contribution, 1));

  ostrel::fs::OutputFile& out = *zkey;
  out.write("zkey");
  out.write_u32(1);   // version
  out.write_u32(10);  // sections

  section_header(out, 1, 4);
  out.write_u32(1);  // Groth16

  section_header(out, 2, 660);
  std::uint8_t buf[detail::kG2Bytes];
  out.write_u32(32);
  detail::put_limbs_le(buf, ostrel_bn254::FqParams::kModulus);
  out.write(std::span<const std::uint8_t>(buf, 32));
  out.write_u32(32);
  detail::put_limbs_le(buf, FrParams::kModulus);
  out.write(std::span<const std::uint8_t>(buf, 32));
  out.write_u32(r1cs.n_wires);
  out.write_u32(static_cast<std::uint32_t>(n_public));
  out.write_u32(n);
  write_g1_points(out, std::span(&alpha_1, 1));
  write_g1_points(out, std::span(&beta_1, 1));
  write_g2_points(out, std::span(&beta_2, 1));
  write_g2_points(out, std::span(&gamma_2, 1));
  write_g1_points(out, std::span(&delta_1, 1));
  write_g2_points(out, std::span(&delta_2, 1));

  std::vector<G1Affine> points(std::max<std::size_t>(n_wires, n));
  const auto g1_section = [&](std::uint32_t id, std::span<const Fr> scalars) {
    section_header(out, id, scalars.size() * detail::kG1Bytes);
    const std::span<G1Affine> dest(points.data(), scalars.size());
    g1.mul(scalars, dest, threads);
    write_g1_points(out, dest);
  };

  // IC: the verification key's points, kept for its JSON.
  g1_section(3, w.span().subspan(0, n_public + 1));
  const std::vector<G1Affine> ic(points.begin(),
                                 points.begin() + static_cast<std::ptrdiff_t>(n_public + 1));

  section_header(out, 4, 4 + coefficients * kCoefficientBytes);
  out.write_u32(static_cast<std::uint32_t>(coefficients));
  const auto coefficient = [&](std::uint32_t matrix, std::size_t c, std::uint32_t wire,
                               const Fr& value) {
    out.write_u32(matrix);
    out.write_u32(static_cast<std::uint32_t>(c));
    out.write_u32(wire);
    detail::put_limbs_le(buf, (value * kMontgomeryR).montgomery());
    out.write(std::span<const std::uint8_t>(buf, 32));
  };
  for (std::size_t c = 0; c < n_constraints; ++c) {
    for (const R1csTerm& t : r1cs.lc(c, Matrix::A)) coefficient(0, c, t.wire, t.coeff);
    for (const R1csTerm& t : r1cs.lc(c, Matrix::B)) coefficient(1, c, t.wire, t.coeff);
  }
  for (std::size_t s = 0; s <= n_public; ++s) {
    coefficient(0, n_constraints + s, static_cast<std::uint32_t>(s), Fr::one());
  }

  g1_section(5, u.span());
  g1_section(6, v.span());
  {
    section_header(out, 7, n_wires * detail::kG2Bytes);
    std::vector<G2Affine> b2(n_wires);
    g2.mul(v.span(), b2, threads);
    write_g2_points(out, b2);
  }
  g1_section(8, w.span().subspan(n_public + 1));
  g1_section(9, h.span());

  section_header(out, 10, section10.size());
  out.write(section10);

  const std::uint64_t zkey_bytes = out.written();
  if (auto done = out.finish(); !done) return std::unexpected(done.error());

  vk_file->write(verification_key_json(
      {static_cast<std::uint32_t>(n_public), alpha_1, beta_2, gamma_2, delta_2, ic}));
  if (auto done = vk_file->finish(); !done) return std::unexpected(done.error());

  wipe_values(tau_n, tau_2n, gamma_inv, delta_inv, zn, z2n_over_delta);

  if (auto moved = zkey->commit(); !moved) return std::unexpected(moved.error());
  if (auto moved = vk_file->commit(); !moved) {
    // Leave neither file: take the proving key back out.
    std::error_code ec;
    std::filesystem::remove(zkey_path, ec);
    return std::unexpected(moved.error());
  }

  SetupSummary summary;
  summary.n_wires = r1cs.n_wires;
  summary.n_public = static_cast<std::uint32_t>(n_public);
  summary.n_constraints = r1cs.n_constraints;
  summary.domain_size = n;
  summary.coefficient_count = coefficients;
  summary.zkey_bytes = zkey_bytes;
  return summary;
}

}  // namespace

Result<Secrets> draw_secrets() {
  Secrets s;
  for (Fr* f : {&s.tau, &s.alpha, &s.beta, &s.gamma, &s.delta}) {
    auto v = random_scalar();
    if (!v) {
      wipe(s);
      return std::unexpected(v.error());
    }
    *f = *v;
  }
  return s;
}

void wipe(Secrets& secrets) noexcept {
  OPENSSL_cleanse(&secrets, sizeof(secrets));
}

Result<std::uint32_t> domain_size_for(const R1cs& r1cs) {
  const std::uint64_t rows = std::uint64_t{r1cs.n_constraints} + r1cs.n_public() + 1;
  std::uint64_t n = 2;
  while (n < rows) n <<= 1;
  if (n > (std::uint64_t{1} << kMaxDomainBits)) {
    return fail(fmt::format(
        "the circuit needs {} rows ({} constraints, {} public signals and the constant), more than "
        "the 2^{} this set-up supports",
        rows, r1cs.n_constraints, r1cs.n_public(), kMaxDomainBits));
  }
  return static_cast<std::uint32_t>(n);
}

Result<SetupSummary> write_development_key(const R1cs& r1cs, const Secrets& secrets,
                                           const std::filesystem::path& zkey_path,
                                           const std::filesystem::path& vk_path,
                                           const SetupOptions& options) {
  try {
    return write_key(r1cs, secrets, zkey_path, vk_path, options);
  } catch (const std::bad_alloc&) {
    return fail("out of memory while making the key");
  } catch (const std::exception& e) {
    return fail(std::string("failed to make the key: ") + e.what());
  }
}

}  // namespace ostrel_setup
