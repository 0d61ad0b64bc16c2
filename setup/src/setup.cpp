#include "ostrel/setup/setup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <exception>
#include <vector>

#include "contribution.hpp"
#include "ostrel/bn254/parallel.hpp"
#include "ostrel/bn254/random.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/formats/json.hpp"
#include "ostrel/formats/zkey.hpp"
#include "ostrel/setup/fixed_base.hpp"

namespace ostrel::setup {

namespace {

using ostrel::fail;
using ostrel::Result;
using ostrel::Status;
using ostrel::bn254::G1Affine;
using ostrel::bn254::G2Affine;
using ostrel::bn254::Limbs;
using ostrel::bn254::scalar_mul;
using ostrel::bn254::Secret;
using ostrel::bn254::secure_wipe;
using ostrel::formats::R1cs;
using ostrel::formats::R1csTerm;
using ostrel::formats::ZkeySection;
using Matrix = ostrel::formats::Matrix;

// Largest supported domain: the H points live on the domain of twice the size,
// and r − 1 = 2^28 · odd.
constexpr unsigned kMaxDomainBits = ostrel::bn254::kFrTwoAdicity - 1;

// A vector of values derived from the secrets, overwritten before it is freed.
template <class T>
class WipedVector {
 public:
  explicit WipedVector(std::size_t n) : v_(n) {}
  ~WipedVector() { ostrel::bn254::secure_wipe_n(v_.data(), v_.size()); }
  WipedVector(WipedVector&&) noexcept = default;
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;
  T& operator[](std::size_t i) noexcept { return v_[i]; }
  const T& operator[](std::size_t i) const noexcept { return v_[i]; }
  [[nodiscard]] std::span<T> span() noexcept { return v_; }
  [[nodiscard]] std::span<const T> span() const noexcept { return v_; }
  [[nodiscard]] std::size_t size() const noexcept { return v_.size(); }

 private:
  std::vector<T> v_;
};

// The scalar drawn for the contribution's proof of knowledge and for the
// secrets.
Result<Fr> random_scalar() {
  auto k = ostrel::bn254::random_scalar();
  if (!k) return fail("the system random generator failed", ostrel::os_error(k.error()));
  return *k;
}

// The `.zkey` bytes go to the output file.
class FileSink final : public ostrel::formats::ByteSink {
 public:
  explicit FileSink(ostrel::core::OutputFile& file) : file_(file) {}
  void write(std::span<const std::uint8_t> bytes) override { file_.write(bytes); }

 private:
  ostrel::core::OutputFile& file_;
};

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

// The scalars of the key: the circuit's polynomials and the domain's H
// points evaluated at τ.
struct KeyScalars {
  WipedVector<Fr> u;  // u_s(τ): the A points
  WipedVector<Fr> v;  // v_s(τ): the B points
  WipedVector<Fr> w;  // (β·u_s + α·v_s + w_s)(τ)/γ for the IC points, /δ for the C points
  WipedVector<Fr> h;  // L'_{2j+1}(τ)/δ: the H points
};

// L_c(τ) for the first `rows` rows of the domain of size n, and the H
// scalars. L_i(τ) = ω^i·(τ^n − 1) / (n·(τ − ω^i)) on the domain of size n,
// and the same on the domain of size 2n, whose odd points are ω₂·ω^j. Error
// when τ lies on the domain of size 2n.
Result<std::pair<WipedVector<Fr>, WipedVector<Fr>>> domain_at_tau(const Fr& tau,
                                                                  const Fr& delta_inv,
                                                                  std::uint32_t n, std::size_t rows,
                                                                  unsigned threads) {
  const unsigned k = static_cast<unsigned>(std::countr_zero(n));
  const Fr omega = *ostrel::bn254::fr_root_of_unity(k);
  const Fr omega2 = *ostrel::bn254::fr_root_of_unity(k + 1);
  const Secret<Fr> tau_n(tau.pow(Limbs{n, 0, 0, 0}));
  const Secret<Fr> tau_2n(tau_n->square());
  if (*tau_2n == Fr::one()) return fail("τ lies in the evaluation domain; draw new secrets");
  const Secret<Fr> zn((*tau_n - Fr::one()) * Fr::from_u64(n).inverse());
  const Secret<Fr> z2n_over_delta((*tau_2n - Fr::one()) *
                                  Fr::from_u64(std::uint64_t{2} * n).inverse() * delta_inv);

  std::vector<Fr> omega_pow(n);
  omega_pow[0] = Fr::one();
  for (std::size_t i = 1; i < n; ++i) omega_pow[i] = omega_pow[i - 1] * omega;

  WipedVector<Fr> lagrange(rows);
  WipedVector<Fr> h(n);
  constexpr std::size_t kGrain = 4096;
  ostrel::bn254::parallel_for_blocks(n, kGrain, threads, [&](std::size_t begin, std::size_t end) {
    const std::size_t len = end - begin;
    WipedVector<Fr> den(2 * len), scratch(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
      den[i] = tau - omega_pow[begin + i];
      den[len + i] = tau - omega2 * omega_pow[begin + i];
    }
    // Every denominator is non-zero: τ is not on the domain of size 2n.
    Secret<Fr> acc(Fr::one());
    for (std::size_t i = 0; i < 2 * len; ++i) {
      scratch[i] = *acc;
      *acc *= den[i];
    }
    Secret<Fr> inv(acc->inverse());
    Secret<Fr> d;
    for (std::size_t i = 2 * len; i-- > 0;) {
      *d = den[i];
      den[i] = *inv * scratch[i];
      *inv *= *d;
    }
    for (std::size_t i = 0; i < len; ++i) {
      const std::size_t row = begin + i;
      if (row < rows) lagrange[row] = *zn * omega_pow[row] * den[i];
      h[row] = *z2n_over_delta * omega2 * omega_pow[row] * den[len + i];
    }
  });
  return std::pair{std::move(lagrange), std::move(h)};
}

// Evaluates the key's scalars at τ: u_s(τ), v_s(τ), w_s(τ) are the circuit's
// polynomials at τ, with the extra A rows that make the public signals
// independent (snarkjs's `zkey new`).
Result<KeyScalars> evaluate_at_tau(const R1cs& r1cs, const Secrets& secrets, std::uint32_t n,
                                   unsigned threads) {
  const std::size_t n_wires = r1cs.n_wires;
  const std::size_t n_public = r1cs.n_public();
  const std::size_t n_constraints = r1cs.n_constraints;
  const Secret<Fr> gamma_inv(secrets.gamma.inverse());
  const Secret<Fr> delta_inv(secrets.delta.inverse());
  OSTREL_ASSIGN_OR_RETURN(auto domain, domain_at_tau(secrets.tau, *delta_inv, n,
                                                     n_constraints + n_public + 1, threads));
  const WipedVector<Fr>& lagrange = domain.first;

  KeyScalars out{WipedVector<Fr>(n_wires), WipedVector<Fr>(n_wires), WipedVector<Fr>(n_wires),
                 std::move(domain.second)};
  for (std::size_t c = 0; c < n_constraints; ++c) {
    const Fr& l = lagrange[c];
    for (const R1csTerm& t : r1cs.lc(c, Matrix::kA)) out.u[t.wire] += t.coeff * l;
    for (const R1csTerm& t : r1cs.lc(c, Matrix::kB)) out.v[t.wire] += t.coeff * l;
    for (const R1csTerm& t : r1cs.lc(c, Matrix::kC)) out.w[t.wire] += t.coeff * l;
  }
  for (std::size_t s = 0; s <= n_public; ++s) out.u[s] += lagrange[n_constraints + s];
  // (β·u_s + α·v_s + w_s)/γ for the public signals, /δ for the others.
  for (std::size_t s = 0; s < n_wires; ++s) {
    out.w[s] = (secrets.beta * out.u[s] + secrets.alpha * out.v[s] + out.w[s]) *
               (s <= n_public ? *gamma_inv : *delta_inv);
  }
  return out;
}

// The number of coefficient records: the A and B terms and one A term per
// public signal and the constant.
Result<std::uint32_t> coefficient_count(const R1cs& r1cs) {
  std::uint64_t coefficients = r1cs.n_public() + 1;
  for (std::size_t c = 0; c < r1cs.n_constraints; ++c) {
    coefficients += r1cs.lc(c, Matrix::kA).size() + r1cs.lc(c, Matrix::kB).size();
  }
  if (coefficients > 0xffffffffu) return fail("the circuit has too many coefficients for a .zkey");
  return static_cast<std::uint32_t>(coefficients);
}

// The header's points: α, β, γ and δ in G1 and G2.
ostrel::formats::ZkeyHeader key_header(const R1cs& r1cs, const Secrets& secrets, std::uint32_t n) {
  const auto g1_one = [](const Fr& s) {
    return scalar_mul(G1Affine::generator(), s).to_affine();
  };
  const auto g2_one = [](const Fr& s) {
    return scalar_mul(G2Affine::generator(), s).to_affine();
  };
  ostrel::formats::ZkeyHeader header;
  header.n_vars = r1cs.n_wires;
  header.n_public = static_cast<std::uint32_t>(r1cs.n_public());
  header.domain_size = n;
  header.alpha_1 = g1_one(secrets.alpha);
  header.beta_1 = g1_one(secrets.beta);
  header.beta_2 = g2_one(secrets.beta);
  header.gamma_2 = g2_one(secrets.gamma);
  header.delta_1 = g1_one(secrets.delta);
  header.delta_2 = g2_one(secrets.delta);
  return header;
}

// The contributions section: one contribution that sets δ, with its proof of
// knowledge.
Result<std::vector<std::uint8_t>> contribution_section(const R1cs& r1cs, const Secrets& secrets) {
  auto drawn = random_scalar();
  if (!drawn) return std::unexpected(drawn.error());
  const Secret<Fr> s_pok(*drawn);
  secure_wipe(*drawn);
  const ostrel::formats::Contribution contribution = detail::make_contribution(
      r1cs.digest, secrets.delta, *s_pok, std::string(kDevelopmentContributionName));
  return ostrel::formats::encode_contributions(r1cs.digest, std::span(&contribution, 1));
}

// Writes every section of the `.zkey` to `out` (the points from fixed-base
// tables of the generators) and returns the verification key, whose IC points
// are those of the key.
ostrel::formats::VerificationKey write_sections(ostrel::formats::ZkeyWriter& out, const R1cs& r1cs,
                                                const ostrel::formats::ZkeyHeader& header,
                                                const KeyScalars& scalars,
                                                std::uint32_t coefficients,
                                                std::span<const std::uint8_t> contributions,
                                                unsigned threads) {
  const std::size_t n_wires = r1cs.n_wires;
  const std::size_t n_public = r1cs.n_public();
  const std::size_t n_constraints = r1cs.n_constraints;
  const std::size_t n = header.domain_size;
  const std::size_t g1_count = 3 * n_wires + n;  // A, B1, IC and C, H
  const G1FixedBase g1(G1Affine::generator(), G1FixedBase::best_window(g1_count), threads);
  const G2FixedBase g2(G2Affine::generator(), G2FixedBase::best_window(n_wires), threads);

  out.header(header);
  std::vector<G1Affine> points(std::max<std::size_t>(n_wires, n));
  const auto g1_section = [&](ZkeySection id, std::span<const Fr> s) {
    const std::span<G1Affine> dest(points.data(), s.size());
    g1.mul(s, dest, threads);
    out.points(id, dest);
  };

  // IC: the verification key's points, kept for its JSON.
  g1_section(ZkeySection::kIc, scalars.w.span().subspan(0, n_public + 1));
  ostrel::formats::VerificationKey vk;
  vk.alpha_1 = header.alpha_1;
  vk.beta_2 = header.beta_2;
  vk.gamma_2 = header.gamma_2;
  vk.delta_2 = header.delta_2;
  vk.ic.assign(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(n_public + 1));

  out.begin_coefficients(coefficients);
  for (std::size_t c = 0; c < n_constraints; ++c) {
    const auto row = static_cast<std::uint32_t>(c);
    for (const R1csTerm& t : r1cs.lc(c, Matrix::kA)) out.coefficient(0, row, t.wire, t.coeff);
    for (const R1csTerm& t : r1cs.lc(c, Matrix::kB)) out.coefficient(1, row, t.wire, t.coeff);
  }
  for (std::size_t s = 0; s <= n_public; ++s) {
    out.coefficient(0, static_cast<std::uint32_t>(n_constraints + s), static_cast<std::uint32_t>(s),
                    Fr::one());
  }

  g1_section(ZkeySection::kA, scalars.u.span());
  g1_section(ZkeySection::kB1, scalars.v.span());
  {
    std::vector<G2Affine> b2(n_wires);
    g2.mul(scalars.v.span(), b2, threads);
    out.points(ZkeySection::kB2, b2);
  }
  g1_section(ZkeySection::kC, scalars.w.span().subspan(n_public + 1));
  g1_section(ZkeySection::kH, scalars.h.span());
  out.contributions(contributions);
  return vk;
}

// Renames both files into place, or neither: should the second rename fail,
// the proving key just renamed is taken back out.
Status commit_files(ostrel::core::OutputFile& zkey_file, ostrel::core::OutputFile& vk_file,
                    const std::filesystem::path& zkey_path) {
  OSTREL_RETURN_IF_ERROR(zkey_file.commit());
  if (auto moved = vk_file.commit(); !moved) {
    std::error_code ec;
    std::filesystem::remove(zkey_path, ec);
    return std::unexpected(moved.error());
  }
  return {};
}

Result<SetupSummary> write_key(const R1cs& r1cs, const Secrets& secrets,
                               const std::filesystem::path& zkey_path,
                               const std::filesystem::path& vk_path, const SetupOptions& options) {
  if (same_file(zkey_path, vk_path)) {
    return fail("the proving key and the verification key must go to different files (both " +
                zkey_path.string() + ")");
  }
  OSTREL_ASSIGN_OR_RETURN(const std::uint32_t n, domain_size_for(r1cs));
  const unsigned threads = ostrel::bn254::resolve_threads(options.threads);

  // Fail early on an unwritable destination, before the expensive part.
  OSTREL_ASSIGN_OR_RETURN(ostrel::core::OutputFile zkey_file,
                          ostrel::core::OutputFile::create(zkey_path));
  OSTREL_ASSIGN_OR_RETURN(ostrel::core::OutputFile vk_file,
                          ostrel::core::OutputFile::create(vk_path));

  OSTREL_ASSIGN_OR_RETURN(const KeyScalars scalars, evaluate_at_tau(r1cs, secrets, n, threads));
  OSTREL_ASSIGN_OR_RETURN(const std::uint32_t coefficients, coefficient_count(r1cs));
  const ostrel::formats::ZkeyHeader header = key_header(r1cs, secrets, n);
  OSTREL_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> contributions,
                          contribution_section(r1cs, secrets));

  FileSink sink(zkey_file);
  ostrel::formats::ZkeyWriter out(sink);
  const ostrel::formats::VerificationKey vk =
      write_sections(out, r1cs, header, scalars, coefficients, contributions, threads);
  const std::uint64_t zkey_bytes = out.written();
  OSTREL_RETURN_IF_ERROR(out.finish());
  OSTREL_RETURN_IF_ERROR(zkey_file.finish());
  vk_file.write(ostrel::formats::verification_key_to_json(vk));
  OSTREL_RETURN_IF_ERROR(vk_file.finish());
  OSTREL_RETURN_IF_ERROR(commit_files(zkey_file, vk_file, zkey_path));

  SetupSummary summary;
  summary.n_wires = r1cs.n_wires;
  summary.n_public = header.n_public;
  summary.n_constraints = r1cs.n_constraints;
  summary.domain_size = n;
  summary.coefficient_count = coefficients;
  summary.zkey_bytes = zkey_bytes;
  return summary;
}

}  // namespace

Result<Secrets> draw_secrets() {
  Secret<Secrets> s;
  for (Fr* f : {&s->tau, &s->alpha, &s->beta, &s->gamma, &s->delta}) {
    auto v = random_scalar();
    if (!v) return std::unexpected(v.error());
    *f = *v;
    secure_wipe(*v);
  }
  return *s;
}

void wipe(Secrets& secrets) noexcept {
  secure_wipe(secrets);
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

}  // namespace ostrel::setup
