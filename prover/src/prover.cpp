#include "ostrel/prover/prover.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/fixed_msm.hpp"
#include "ostrel/bn254/msm.hpp"
#include "ostrel/bn254/ntt.hpp"
#include "ostrel/bn254/parallel.hpp"
#include "ostrel/bn254/random.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/formats/json.hpp"

namespace ostrel::prover {
namespace {

using namespace ostrel::bn254;
using ostrel::formats::WtnsFile;
using ostrel::formats::ZkeyFile;
using ostrel::formats::ZkeyHeader;
using ostrel::formats::ZkeySection;
using Clock = std::chrono::steady_clock;

// Processor time of the whole process so far (all threads, user and system), in milliseconds.
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

class PhaseTimer {
 public:
  explicit PhaseTimer(std::vector<PhaseTiming>* out) : out_(out) {}
  void mark(const char* name) {
    const auto now = Clock::now();
    const double cpu = out_ != nullptr ? process_cpu_ms() : 0;
    if (out_ != nullptr) {
      out_->push_back(
          {name, std::chrono::duration<double, std::milli>(now - last_).count(), cpu - last_cpu_});
    }
    last_ = now;
    last_cpu_ = cpu;
  }

 private:
  std::vector<PhaseTiming>* out_;
  Clock::time_point last_ = Clock::now();
  double last_cpu_ = out_ != nullptr ? process_cpu_ms() : 0;
};

// Indices per block of the element-wise loops.
constexpr std::size_t kBlock = 1 << 13;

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
      const auto [matrix, constraint, signal, value] = ostrel::formats::coefficient_at(records, i);
      const Fr coef = Fr::from_montgomery(value);
      const Fr w =
          Fr::from_montgomery(ostrel::formats::load_limbs(values, std::size_t{signal} * 32));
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
    return ostrel::formats::coefficient_constraint(records, i);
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

// A blinding factor. Error: "failed to read the system's random source".
ostrel::Result<Fr> blinding_factor() {
  auto k = random_scalar();
  if (!k)
    return ostrel::fail("failed to read the system's random source", ostrel::os_error(k.error()));
  return *k;
}

}  // namespace

ostrel::Result<ProveOutput> prove(const ZkeyFile& key, const WtnsFile& witness,
                                  const ProveOptions& options) {
  const ZkeyHeader& h = key.header();
  if (witness.size() != h.n_vars) {
    return ostrel::fail("witness has " + std::to_string(witness.size()) +
                        " values but the proving key expects " + std::to_string(h.n_vars));
  }
  const unsigned threads = resolve_threads(options.threads);
  const MsmKernel msm_kernel = options.portable_kernels ? MsmKernel::kPortable : MsmKernel::kAuto;
  PhaseTimer timer(options.timings);

  // r and s hide the witness: wiped however this function ends.
  Secret<Fr> r, s;
  if (options.fixed_blinding) {
    std::tie(*r, *s) = *options.fixed_blinding;
  } else {
    OSTREL_ASSIGN_OR_RETURN(*r, blinding_factor());
    OSTREL_ASSIGN_OR_RETURN(*s, blinding_factor());
  }

  const std::size_t n = h.domain_size;
  LargeArray<Fr> a(n), b(n), c(n);
  key.prefetch(ZkeySection::kCoefficients);
  build_qap(key, witness, a, b, threads);
  key.release(ZkeySection::kCoefficients);
  parallel_for_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) c[i] = a[i] * b[i];
  });
  timer.mark("qap");

  // Coset evaluations on the odd powers of ω_{2n}: shift = ω_{k+1}.
  {
    const NttDomain domain(h.log_domain,
                           options.portable_kernels ? NttKernel::kPortable : NttKernel::kAuto);
    const Fr shift = *fr_root_of_unity(h.log_domain + 1);
    const std::span<Fr> polys[] = {a.span(), b.span(), c.span()};
    domain.coset_reevaluate(polys, shift, threads);
    timer.mark("ntt");
    // h's values, the H MSM's scalars (canonical, 32 bytes each), replace
    // c's in its own memory.
    parallel_for_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const Limbs h_i = (a[i] * b[i] - c[i]).to_limbs();
        std::memcpy(static_cast<void*>(&c[i]), h_i.data(), sizeof h_i);
      }
    });
    a.reset();
    b.reset();
  }
  const std::span<const std::uint8_t> hs = c.bytes();
  timer.mark("h");

  const auto w = witness.values();
  // Each section is mapped just before its MSM and dropped as soon as the MSM
  // has its own copy of the points (or, on the portable path, at its end).
  auto msm1 = [&](ZkeySection id, std::span<const std::uint8_t> scalars, unsigned use) {
    key.prefetch(id);
    return msm_g1(key.section(id), scalars, use, msm_kernel, [&] { key.release(id); });
  };
  G1Jacobian msm_h;
  if (options.h_table != nullptr) {
    const HTable& table = *options.h_table;
    msm_h =
        msm_g1_fixed(table.entries(), table.layout(), key.section(ZkeySection::kH), hs, threads);
    key.release(ZkeySection::kH);
  } else {
    msm_h = msm1(ZkeySection::kH, hs, threads);
  }
  c.reset();
  timer.mark("msm_h");
  // The witness's MSMs are sparse (most values of a witness are 0 or 1) and
  // none keeps every thread busy alone: they run side by side, each on its
  // share of the threads, the costliest (G2) first. The portable kernel reads
  // a section of the key until its MSM ends (the 8-lane one copies the points
  // and drops the section early): there the G2 MSM runs first on all threads,
  // so that its section, the largest, is not mapped alongside the others.
  const bool b2_alone = msm_kernel == MsmKernel::kPortable || !msm_uses_ifma();
  G1Jacobian msm_a, msm_b1, msm_c;
  G2Jacobian msm_b2;
  const auto run_b2 = [&](unsigned use) {
    key.prefetch(ZkeySection::kB2);
    msm_b2 = msm_g2(key.section(ZkeySection::kB2), w, use, msm_kernel,
                    [&] { key.release(ZkeySection::kB2); });
  };
  if (b2_alone) run_b2(threads);
  const std::size_t first = b2_alone ? 1 : 0;
  const unsigned side_by_side = static_cast<unsigned>(std::min<std::size_t>(threads, 4 - first));
  const unsigned each = std::max(1u, threads / side_by_side);
  parallel_for(4 - first, side_by_side, [&](std::size_t task, unsigned) {
    switch (task + first) {
      case 0:
        run_b2(each);
        break;
      case 1:
        msm_c = msm1(ZkeySection::kC, w.subspan((std::size_t{h.n_public} + 1) * 32), each);
        break;
      case 2:
        msm_a = msm1(ZkeySection::kA, w, each);
        break;
      default:
        msm_b1 = msm1(ZkeySection::kB1, w, each);
    }
  });
  timer.mark("msm_abc");

  // A = α + Σ wᵢAᵢ + r·δ;  B = β + Σ wᵢBᵢ + s·δ (in G2 and, for C, in G1);
  // C = Σ wᵢCᵢ + Σ hⱼHⱼ + s·A + r·B₁ − rs·δ.
  const G1Jacobian pi_a = msm_a + h.alpha_1 + scalar_mul(h.delta_1, *r);
  const G2Jacobian pi_b = msm_b2 + h.beta_2 + scalar_mul(h.delta_2, *s);
  const G1Jacobian b1 = msm_b1 + h.beta_1 + scalar_mul(h.delta_1, *s);
  const G1Affine pi_a_affine = pi_a.to_affine();
  const Secret<Fr> rs(*r * *s);
  const G1Jacobian pi_c = msm_c + msm_h + scalar_mul(pi_a_affine, *s) +
                          scalar_mul(b1.to_affine(), *r) - scalar_mul(h.delta_1, *rs);
  // They go with the proof's last use of them.
  r.wipe();
  s.wipe();
  ProveOutput out;
  out.proof = ostrel::formats::Proof{pi_a_affine, pi_b.to_affine(), pi_c.to_affine()};
  out.public_signals.reserve(h.n_public);
  for (std::uint32_t i = 1; i <= h.n_public; ++i) out.public_signals.push_back(witness.value(i));
  timer.mark("finish");
  return out;
}

ostrel::Status write_outputs(const ProveOutput& output, const std::filesystem::path& proof_path,
                             const std::filesystem::path& public_path) {
  // Both files are written in full before either replaces an older one.
  const auto written = [](const std::filesystem::path& path,
                          std::string_view text) -> ostrel::Result<ostrel::core::OutputFile> {
    OSTREL_ASSIGN_OR_RETURN(
        auto file, ostrel::core::OutputFile::create(path, "failed to write " + path.string()));
    file.write(text);
    OSTREL_RETURN_IF_ERROR(file.finish());
    return file;
  };
  OSTREL_ASSIGN_OR_RETURN(
      auto public_file,
      written(public_path, ostrel::formats::public_signals_to_json(output.public_signals)));
  OSTREL_ASSIGN_OR_RETURN(auto proof_file,
                          written(proof_path, ostrel::formats::proof_to_json(output.proof)));
  OSTREL_RETURN_IF_ERROR(public_file.commit());
  return proof_file.commit();
}

}  // namespace ostrel::prover
