#include "ostrel/prover/prover.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "container.hpp"
#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/msm.hpp"
#include "ostrel/bn254/ntt.hpp"
#include "ostrel/bn254/parallel.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel_prover {
namespace {

using namespace ostrel_bn254;
using Clock = std::chrono::steady_clock;

class PhaseTimer {
 public:
  explicit PhaseTimer(std::vector<std::pair<std::string, double>>* out) : out_(out) {}
  void mark(const char* name) {
    const auto now = Clock::now();
    if (out_ != nullptr) {
      out_->emplace_back(name, std::chrono::duration<double, std::milli>(now - last_).count());
    }
    last_ = now;
  }

 private:
  std::vector<std::pair<std::string, double>>* out_;
  Clock::time_point last_ = Clock::now();
};

// Calls body(begin, end) over [0, count) in blocks spread across threads.
template <class Body>
void for_blocks(std::size_t count, unsigned threads, Body&& body) {
  constexpr std::size_t kBlock = 1 << 13;
  const std::size_t blocks = (count + kBlock - 1) / kBlock;
  parallel_for(blocks, threads, [&](std::size_t i, unsigned) {
    body(i * kBlock, std::min(count, (i + 1) * kBlock));
  });
}

// The evaluations of A·w and B·w on the domain (Montgomery form) from the
// coefficient records. A record holds v·R² as a plain integer and the witness
// holds plain values, so one Montgomery product gives v·w in Montgomery form.
void build_qap(const ZkeyFile& key, const WtnsFile& witness, LargeArray<Fr>& a, LargeArray<Fr>& b,
               unsigned threads) {
  const auto records = key.coefficients();
  const auto values = witness.values();
  const std::size_t count = key.coefficient_count();
  Fr* out[2] = {a.data(), b.data()};
  auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t at = i * kCoefficientSize;
      const std::uint32_t matrix = detail::read_u32(records, at);
      const std::uint32_t constraint = detail::read_u32(records, at + 4);
      const std::uint32_t signal = detail::read_u32(records, at + 8);
      const Fr coef = Fr::from_montgomery(detail::read_limbs(records, at + 12));
      const Fr w = Fr::from_montgomery(detail::read_limbs(values, std::size_t{signal} * 32));
      out[matrix][constraint] += coef * w;
    }
  };
  const unsigned workers = worker_count(count / 4096 + 1, threads);
  if (!key.coefficients_sorted() || workers == 1) {
    run(0, count);
    return;
  }
  // Ranges of records that start at constraint boundaries touch disjoint
  // entries of a and b.
  auto constraint_of = [&](std::size_t i) {
    return detail::read_u32(records, i * kCoefficientSize + 4);
  };
  std::vector<std::size_t> cuts(workers + 1, count);
  cuts[0] = 0;
  for (unsigned t = 1; t < workers; ++t) {
    std::size_t i = std::max(cuts[t - 1], count * t / workers);
    while (i < count && i > 0 && constraint_of(i) == constraint_of(i - 1)) ++i;
    cuts[t] = i;
  }
  parallel_for(workers, workers, [&](std::size_t t, unsigned) { run(cuts[t], cuts[t + 1]); });
}

std::span<const std::uint8_t> as_bytes(const LargeArray<Limbs>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(Limbs)};
}

}  // namespace

ostrel::Result<Fr> random_scalar() {
  for (;;) {
    Limbs v;
    auto* p = reinterpret_cast<std::uint8_t*>(v.data());
    std::size_t got = 0;
    while (got < sizeof(v)) {
      const ssize_t n = ::getrandom(p + got, sizeof(v) - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ostrel::fail("failed to read the system's random source", ostrel::os_error(errno));
      }
      got += static_cast<std::size_t>(n);
    }
    v[3] &= 0x3fffffffffffffffULL;  // r < 2^254: keep 254 bits, then reject values ≥ r
    if (auto k = Fr::from_canonical(v)) return *k;
  }
}

ostrel::Result<ProveOutput> prove(const ZkeyFile& key, const WtnsFile& witness,
                                  const ProveOptions& options) {
  const ZkeyHeader& h = key.header();
  if (witness.size() != h.n_vars) {
    return ostrel::fail("witness has " + std::to_string(witness.size()) +
                        " values but the proving key expects " + std::to_string(h.n_vars));
  }
  const unsigned threads = resolve_threads(options.threads);
  PhaseTimer timer(options.timings);

  Fr r, s;
  if (options.fixed_blinding) {
    std::tie(r, s) = *options.fixed_blinding;
  } else {
    auto r_ = random_scalar();
    if (!r_) return std::unexpected(r_.error());
    auto s_ = random_scalar();
    if (!s_) return std::unexpected(s_.error());
    r = *r_;
    s = *s_;
  }

  const std::size_t n = h.domain_size;
  LargeArray<Fr> a(n), b(n), c(n);
  key.prefetch(ZkeySection::kCoefficients);
  build_qap(key, witness, a, b, threads);
  key.release(ZkeySection::kCoefficients);
  for_blocks(n, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) c[i] = a[i] * b[i];
  });
  timer.mark("qap");

  // Coset evaluations on the odd powers of ω_{2n}: shift = ω_{k+1}.
  LargeArray<Limbs> hs;
  {
    const NttDomain domain(h.log_domain);
    const Fr shift = *fr_root_of_unity(h.log_domain + 1);
    const std::span<Fr> polys[] = {a.span(), b.span(), c.span()};
    domain.coset_reevaluate(polys, shift, threads);
    timer.mark("ntt");
    hs = LargeArray<Limbs>(n);
    for_blocks(n, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) hs[i] = (a[i] * b[i] - c[i]).to_limbs();
    });
    a.reset();
    b.reset();
    c.reset();
  }
  timer.mark("h");

  const auto w = witness.values();
  // Each section is mapped just before its MSM and dropped as soon as the MSM
  // has its own copy of the points (or, on the portable path, at its end).
  auto msm1 = [&](ZkeySection id, std::span<const std::uint8_t> scalars) {
    key.prefetch(id);
    return msm_g1(key.section(id), scalars, threads, MsmKernel::kAuto, [&] { key.release(id); });
  };
  const G1Jacobian msm_h = msm1(ZkeySection::kH, as_bytes(hs));
  hs.reset();
  timer.mark("msm_h");
  const G1Jacobian msm_a = msm1(ZkeySection::kA, w);
  timer.mark("msm_a");
  const G1Jacobian msm_b1 = msm1(ZkeySection::kB1, w);
  timer.mark("msm_b1");
  key.prefetch(ZkeySection::kB2);
  const G2Jacobian msm_b2 = msm_g2(key.section(ZkeySection::kB2), w, threads, MsmKernel::kAuto,
                                   [&] { key.release(ZkeySection::kB2); });
  timer.mark("msm_b2");
  const G1Jacobian msm_c = msm1(ZkeySection::kC, w.subspan((std::size_t{h.n_public} + 1) * 32));
  timer.mark("msm_c");

  // A = α + Σ wᵢAᵢ + r·δ;  B = β + Σ wᵢBᵢ + s·δ (in G2 and, for C, in G1);
  // C = Σ wᵢCᵢ + Σ hⱼHⱼ + s·A + r·B₁ − rs·δ.
  const G1Jacobian pi_a = msm_a + h.alpha_1 + scalar_mul(h.delta_1, r);
  const G2Jacobian pi_b = msm_b2 + h.beta_2 + scalar_mul(h.delta_2, s);
  const G1Jacobian b1 = msm_b1 + h.beta_1 + scalar_mul(h.delta_1, s);
  const G1Affine pi_a_affine = pi_a.to_affine();
  const G1Jacobian pi_c = msm_c + msm_h + scalar_mul(pi_a_affine, s) +
                          scalar_mul(b1.to_affine(), r) - scalar_mul(h.delta_1, r * s);
  ProveOutput out;
  out.proof = Proof{pi_a_affine, pi_b.to_affine(), pi_c.to_affine()};
  out.public_signals.reserve(h.n_public);
  for (std::uint32_t i = 1; i <= h.n_public; ++i) out.public_signals.push_back(witness.value(i));
  timer.mark("finish");
  return out;
}

namespace {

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

}  // namespace

// Both in snarkjs's layout: one blank per level of indentation.
std::string proof_to_json(const Proof& proof) {
  boost::json::object json;
  json["pi_a"] = g1_json(proof.a);
  json["pi_b"] = g2_json(proof.b);
  json["pi_c"] = g1_json(proof.c);
  json["protocol"] = "groth16";
  json["curve"] = "bn128";
  return ostrel::json::to_pretty(json, 1);
}

std::string public_signals_to_json(std::span<const Fr> signals) {
  boost::json::array json;
  for (const Fr& signal : signals) json.emplace_back(signal.to_decimal());
  return ostrel::json::to_pretty(json, 1);
}

ostrel::Status write_outputs(const ProveOutput& output, const std::filesystem::path& proof_path,
                             const std::filesystem::path& public_path) {
  // Both files are written in full before either replaces an older one.
  const auto written = [](const std::filesystem::path& path,
                          std::string_view text) -> ostrel::Result<ostrel::fs::OutputFile> {
    OSTREL_ASSIGN_OR_RETURN(
        auto file, ostrel::fs::OutputFile::create(path, "failed to write " + path.string()));
    file.write(text);
    OSTREL_RETURN_IF_ERROR(file.finish());
    return file;
  };
  OSTREL_ASSIGN_OR_RETURN(auto public_file,
                          written(public_path, public_signals_to_json(output.public_signals)));
  OSTREL_ASSIGN_OR_RETURN(auto proof_file, written(proof_path, proof_to_json(output.proof)));
  OSTREL_RETURN_IF_ERROR(public_file.commit());
  return proof_file.commit();
}

}  // namespace ostrel_prover
