#include "ostrel/bn254/msm.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "bucket_rounds.hpp"
#include "msm_ifma.hpp"
#include "ostrel/bn254/buffer.hpp"
#include "ostrel/bn254/fixed_msm.hpp"
#include "ostrel/bn254/glv.hpp"
#include "ostrel/bn254/parallel.hpp"

namespace ostrel::bn254 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the storage form is read by copying limbs");
static_assert(sizeof(Fq) == 32 && sizeof(Fq2) == 64);

// An affine point in the storage layout; (0, 0), which lies on neither
// curve, stands for the point at infinity.
template <class F>
struct Pt {
  F x;
  F y;
};

template <class F>
inline bool is_inf(const Pt<F>& p) noexcept {
  return p.x.is_zero() && p.y.is_zero();
}

inline Limbs load_scalar(const std::uint8_t* bytes) noexcept {
  Limbs k;
  std::memcpy(k.data(), bytes, sizeof(k));
  return k;
}

inline unsigned bit_length(const Limbs& k) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (k[i] != 0) return 64 * static_cast<unsigned>(i) + 64 - std::countl_zero(k[i]);
  }
  return 0;
}

// Bits [pos, pos + len) of k, len < 64; zero beyond bit 255.
inline std::uint64_t bits_at(const Limbs& k, unsigned pos, unsigned len) noexcept {
  if (pos >= 256) return 0;
  const unsigned word = pos / 64;
  const unsigned off = pos % 64;
  std::uint64_t v = k[word] >> off;
  if (off != 0 && off + len > 64 && word < 3) v |= k[word + 1] << (64 - off);
  return v & ((std::uint64_t{1} << len) - 1);
}

// The signed digit of window w (c bits wide): the window's bits, plus the top
// bit of the window below, minus 2^c when the window's own top bit is set.
// Digits lie in [−2^(c−1), 2^(c−1)] and Σ d_w·2^(wc) = k whenever the window
// above the last one used holds no set bit.
inline std::int32_t window_digit(const Limbs& k, unsigned w, unsigned c) noexcept {
  const unsigned lo = w * c;
  const std::uint64_t raw = bits_at(k, lo, c);
  const std::uint64_t carry = lo == 0 ? 0 : bits_at(k, lo - 1, 1);
  const std::uint64_t top = raw >> (c - 1);
  return static_cast<std::int32_t>(raw + carry) - static_cast<std::int32_t>(top << c);
}

// Which scalars take part, their order, and the window width.
struct Plan {
  std::vector<std::uint32_t> order;         // active terms, longest scalars first
  std::array<std::size_t, 258> at_least{};  // at_least[b]: active terms with ≥ b bits
  unsigned max_bits = 0;
  unsigned c = 1;
  unsigned windows = 0;

  [[nodiscard]] std::size_t terms_in_window(unsigned w) const noexcept {
    const std::size_t lo = std::size_t{w} * c;
    return lo > 256 ? 0 : at_least[std::max<std::size_t>(lo, 1)];
  }
  // Buckets that window w can reach (|digit| ≤ this).
  [[nodiscard]] std::size_t buckets_in_window(unsigned w) const noexcept {
    return buckets_for(w, c);
  }
  [[nodiscard]] std::size_t buckets_for(unsigned w, unsigned width) const noexcept {
    const std::size_t lo = std::size_t{w} * width;
    if (max_bits >= lo + width) return std::size_t{1} << (width - 1);
    if (max_bits <= lo) return 1;
    return std::min(std::size_t{1} << (width - 1), std::size_t{1} << (max_bits - lo));
  }
};

// Relative costs, in portable field multiplications, of one batched affine
// addition (with its share of the bookkeeping; portable and 8-lane) and of
// one bucket in the running sum.
constexpr double kAddCost = 7.5;
constexpr double kIfmaAddCost = 2.0;
constexpr double kBucketCost = 28.0;
constexpr unsigned kMaxWidth = 18;

template <std::size_t kStored>
Plan make_plan(const std::uint8_t* points, const std::uint8_t* scalars, std::size_t count,
               bool ifma) {
  const double add_cost = ifma ? kIfmaAddCost : kAddCost;
  Plan plan;
  std::vector<std::uint16_t> bits(count);
  std::array<std::size_t, 258> histogram{};
  for (std::size_t i = 0; i < count; ++i) {
    const Limbs k = load_scalar(scalars + i * kScalarSize);
    unsigned b = bit_length(k);
    if (b != 0) {
      const std::uint8_t* p = points + i * kStored;
      bool zero = true;
      for (std::size_t j = 0; j < kStored && zero; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + j, 8);
        zero = word == 0;
      }
      if (zero) b = 0;
    }
    bits[i] = static_cast<std::uint16_t>(b);
    ++histogram[b];
    plan.max_bits = std::max(plan.max_bits, b);
  }
  // at_least and the order (counting sort by decreasing length).
  std::size_t running = 0;
  for (std::size_t b = 257; b-- > 1;) {
    running += histogram[b];
    plan.at_least[b] = running;
  }
  plan.at_least[0] = running;
  plan.order.resize(running);
  std::array<std::size_t, 258> next{};
  std::size_t pos = 0;
  for (std::size_t b = 257; b-- > 1;) {
    next[b] = pos;
    pos += histogram[b];
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (bits[i] != 0) plan.order[next[bits[i]]++] = static_cast<std::uint32_t>(i);
  }
  if (running == 0) return plan;
  // The width with the lowest estimated cost.
  double best = 0;
  for (unsigned c = 2; c <= kMaxWidth; ++c) {
    const unsigned windows = plan.max_bits / c + 1;
    double cost = 0;
    for (unsigned w = 0; w < windows; ++w) {
      const std::size_t lo = std::size_t{w} * c;
      const std::size_t terms = lo > 256 ? 0 : plan.at_least[std::max<std::size_t>(lo, 1)];
      if (terms == 0) continue;
      // A bucket costs two Jacobian additions in the running sum, or about
      // (c + 2)/2 pairwise additions in the 8-lane bit-by-bit weighted sum.
      const double bucket_cost = ifma ? kIfmaAddCost * (c + 2) / 2.0 : kBucketCost;
      cost += add_cost * static_cast<double>(terms) +
              bucket_cost * static_cast<double>(plan.buckets_for(w, c));
    }
    if (c == 2 || cost < best) {
      best = cost;
      plan.c = c;
      plan.windows = windows;
    }
  }
  return plan;
}

// The kinds of pairwise additions in a batch.
enum class PairKind : std::uint8_t { kLeft, kRight, kAdd, kDouble, kInfinity };

template <class C>
class Msm {
 public:
  using F = typename C::Field;
  using P = Pt<F>;
  using J = JacobianPoint<C>;
  static constexpr std::size_t kStored = sizeof(P);
  static constexpr unsigned kDegree = std::is_same_v<F, Fq> ? 1 : 2;  // of the base field
  // Terms gathered at a time (bounds the per-thread scratch space).
  static constexpr std::size_t kChunk = std::is_same_v<F, Fq> ? (1 << 16) : (1 << 15);
  // Terms gathered at a time by the fixed-base MSM.
  static constexpr std::size_t kFixedChunk = std::size_t{1} << 18;
  // Additions sharing one inversion.
  static constexpr std::size_t kBatch = 2048;
  // Windows with fewer buckets sum each bucket pairwise (accumulate).
  static constexpr std::size_t kAffineMinBuckets = std::size_t{1} << 12;
  // Segments of the buckets that weighted_sum runs side by side.
  static constexpr std::uint32_t kSumLanes = 256;

  Msm(const std::uint8_t* points, const std::uint8_t* scalars, std::size_t count, unsigned threads,
      MsmKernel kernel, const std::function<void()>& points_done)
      : points_done_(points_done),
        points_(points),
        scalars_(scalars),
        count_(count),
        threads_(resolve_threads(threads)),
        ifma_(kernel == MsmKernel::kAuto && detail::ifma_available()) {}

  J run() {
    const J result = compute();
    if (points_done_) points_done_();
    return result;
  }

  // Σ k_i·P_i with the fixed-base table (points_ is the table; see fixed_msm.hpp).
  J run_fixed(const FixedBaseLayout& layout, const std::uint8_t* bases) {
    const std::size_t n = layout.count;
    const unsigned c = layout.window;
    // The signed GLV halves of each scalar: magnitude in limbs 0-1, sign in limb 3.
    halves_ = LargeArray<Limbs>(2 * n);
    {
      constexpr std::size_t kBlock = 8192;
      parallel_for((n + kBlock - 1) / kBlock, threads_, [&](std::size_t blk, unsigned) {
        const std::size_t end = std::min(n, (blk + 1) * kBlock);
        for (std::size_t i = blk * kBlock; i < end; ++i) {
          Limbs k = load_scalar(scalars_ + i * kScalarSize);
          const std::uint8_t* base = bases + i * kStored;
          if (std::all_of(base, base + kStored, [](std::uint8_t v) { return v == 0; })) continue;
          while (!detail::limbs_less(k, FrParams::kModulus)) {
            Limbs reduced;
            detail::sub_limbs(reduced, k, FrParams::kModulus);
            k = reduced;
          }
          const GlvSplit split = glv_split(k);
          halves_[i] = {split.k1.magnitude[0], split.k1.magnitude[1], 0, split.k1.negative};
          halves_[n + i] = {split.k2.magnitude[0], split.k2.magnitude[1], 0, split.k2.negative};
        }
      });
    }
    plan_.c = c;
    if (ifma_) {
      staged_ = std::make_unique<detail::IfmaPoints<kDegree>>(
          reinterpret_cast<const std::uint64_t*>(static_cast<const void*>(points_)));
    }
    // Entry t = (2j + half)·n + i takes digit j of half `half` of scalar i.
    auto gather = [&](Worker& s, std::size_t begin, std::size_t end) {
      std::size_t plane = begin / n;
      std::size_t i = begin % n;
      std::size_t m = 0;
      for (std::size_t t = begin; t < end; ++t) {
        const Limbs& k = halves_[(plane & 1) * n + i];
        std::int32_t d = window_digit(k, static_cast<unsigned>(plane >> 1), c);
        if (d != 0) {
          if (k[3] != 0) d = -d;
          const std::uint32_t b = static_cast<std::uint32_t>(d < 0 ? -d : d) - 1;
          s.refs[m] = static_cast<std::uint32_t>(t) | (d < 0 ? 0x80000000u : 0u);
          s.bucket_of[m] = b;
          ++s.fill[b];
          ++m;
        }
        if (++i == n) {
          i = 0;
          ++plane;
        }
      }
      return m;
    };
    const std::size_t total = layout.entries();
    const std::size_t buckets = std::size_t{1} << (c - 1);
    const unsigned parts = threads_;
    std::vector<J> partial(parts);
    std::vector<std::unique_ptr<Worker>> states(worker_count(parts, threads_));
    // Larger gathering passes than the general case: with 2^(c−1) buckets,
    // a pass of 2^16 terms gives each bucket two points and its running sum
    // (three additions for two points); 2^18 gives it eight.
    const std::size_t chunk = std::min(kFixedChunk, total / parts + 1);
    parallel_for(parts, threads_, [&](std::size_t part, unsigned worker) {
      if (!states[worker]) states[worker] = std::make_unique<Worker>(c, chunk, ifma_);
      partial[part] = bucket_sum(*states[worker], buckets, total * part / parts,
                                 total * (part + 1) / parts, gather);
    });
    J result;
    for (const J& p : partial) result += p;
    return result;
  }

 private:
  J compute() {
    plan_ = make_plan<kStored>(points_, scalars_, count_, ifma_);
    const std::size_t active = plan_.order.size();
    if (active == 0) return J();
    if (active < 32) return naive();
    // Tasks: windows, each split in `parts` ranges of terms when there are
    // many threads for few windows.
    const unsigned windows = plan_.windows;
    const unsigned parts = std::max(1u, (2 * threads_ + windows - 1) / windows);
    const std::size_t tasks = std::size_t{windows} * parts;
    std::vector<J> partial(tasks);
    // The scalars in the order the windows read them (each window reads all of
    // them): one random gather instead of one per window.
    ordered_ = LargeArray<Limbs>(active);
    {
      constexpr std::size_t kBlock = 8192;
      parallel_for((active + kBlock - 1) / kBlock, threads_, [&](std::size_t blk, unsigned) {
        const std::size_t end = std::min(active, (blk + 1) * kBlock);
        for (std::size_t e = blk * kBlock; e < end; ++e) {
          ordered_[e] = load_scalar(scalars_ + std::size_t{plan_.order[e]} * kScalarSize);
        }
      });
    }
    if (ifma_) {
      staged_ = std::make_unique<detail::IfmaPoints<kDegree>>(points_, plan_.order.data(), active,
                                                              threads_);
      if (points_done_) std::exchange(points_done_, {})();  // only the copy is read from here on
    }
    const unsigned workers = worker_count(tasks, threads_);
    std::vector<std::unique_ptr<Worker>> states(workers);
    const std::size_t chunk = std::min(kChunk, active / parts + 1);
    parallel_for(tasks, threads_, [&](std::size_t task, unsigned worker) {
      if (!states[worker]) states[worker] = std::make_unique<Worker>(plan_.c, chunk, ifma_);
      const auto w = static_cast<unsigned>(task / parts);
      const std::size_t part = task % parts;
      const std::size_t terms = plan_.terms_in_window(w);
      const std::size_t begin = terms * part / parts;
      const std::size_t end = terms * (part + 1) / parts;
      partial[task] = bucket_sum(*states[worker], plan_.buckets_in_window(w), begin, end,
                                 [&](Worker& ws, std::size_t from, std::size_t to) {
                                   return gather_window(ws, w, from, to);
                                 });
    });
    J result;
    for (unsigned w = windows; w-- > 0;) {
      for (unsigned i = 0; i < plan_.c && w + 1 < windows; ++i) result = result.dbl();
      for (unsigned part = 0; part < parts; ++part)
        result += partial[std::size_t{w} * parts + part];
    }
    return result;
  }

  // Per-thread scratch space, sized for window width c and at most `chunk`
  // terms per gathering pass.
  struct Worker {
    Worker(unsigned c, std::size_t chunk, bool ifma)
        : acc(std::size_t{1} << (c - 1)),
          fill(std::size_t{1} << (c - 1)),
          offset(std::size_t{1} << (c - 1)),
          len(std::size_t{1} << (c - 1)),
          refs(chunk),
          bucket_of(chunk),
          sorted(ifma ? chunk : 0),
          work(ifma ? 0 : chunk + (std::size_t{1} << (c - 1))),
          scratch(ifma ? 0 : kBatch + chunk / 2 + 1),
          kinds(ifma ? 0 : kBatch + chunk / 2 + 1),
          staged(ifma ? 0 : kBatch),
          staged_bucket(ifma ? 0 : kBatch),
          den(ifma ? 0 : kBatch),
          deferred(ifma ? 0 : chunk),
          busy(ifma ? 0 : std::size_t{1} << (c - 1)) {
      touched.reserve(std::size_t{1} << (c - 1));
      active.reserve(std::size_t{1} << (c - 1));
      if (ifma)
        vec = std::make_unique<detail::IfmaBuckets<kDegree>>(std::size_t{1} << (c - 1), chunk);
    }
    LargeArray<P> acc;  // bucket sums
    LargeArray<std::uint32_t> fill, offset, len;
    LargeArray<std::uint32_t> refs;  // term index | sign << 31
    LargeArray<std::uint32_t> bucket_of;
    LargeArray<std::uint32_t> sorted;  // refs ordered by bucket (8-lane path)
    std::unique_ptr<detail::IfmaBuckets<kDegree>> vec;
    LargeArray<P> work;
    LargeArray<F> scratch;
    LargeArray<PairKind> kinds;
    // The one-term-per-bucket batches (accumulate_affine).
    LargeArray<P> staged;
    LargeArray<std::uint32_t> staged_bucket;
    LargeArray<F> den;
    LargeArray<std::uint32_t> deferred;
    LargeArray<std::uint8_t> busy;
    std::vector<std::uint32_t> touched;
    std::vector<std::uint32_t> active;
  };

  [[nodiscard]] P load_point(std::uint32_t ref) const noexcept {
    P p;
    std::memcpy(static_cast<void*>(&p), points_ + std::size_t{ref & 0x7fffffffu} * kStored,
                kStored);
    if (ref >> 31) p.y = -p.y;
    return p;
  }

  void prefetch_point(std::uint32_t ref) const noexcept {
    __builtin_prefetch(points_ + std::size_t{ref & 0x7fffffffu} * kStored);
    if constexpr (kStored > 64) {
      __builtin_prefetch(points_ + std::size_t{ref & 0x7fffffffu} * kStored + 64);
    }
  }

  J naive() const {
    J acc;
    for (const std::uint32_t i : plan_.order) {
      const P p = load_point(i);
      acc += scalar_mul(AffinePoint<C>(p.x, p.y), load_scalar(scalars_ + i * kScalarSize));
    }
    return acc;
  }

  // Σ over buckets b < `buckets` of (b+1)·(sum of the points whose digit is
  // ±(b+1)), for the terms [begin, end) as `gather` lists them.
  template <class Gather>
  J bucket_sum(Worker& s, std::size_t buckets, std::size_t begin, std::size_t end,
               Gather&& gather) const {
    std::fill(s.acc.begin(), s.acc.begin() + buckets, P{});
    if (s.vec) s.vec->clear(buckets);
    const std::size_t step = s.refs.size();
    for (std::size_t chunk = begin; chunk < end; chunk += step) {
      accumulate(s, buckets, chunk, std::min(end, chunk + step), gather);
    }
    if (s.vec) return s.vec->weighted_sum(buckets);
    return weighted_sum(s, buckets);
  }

  // Σ_b (b+1)·acc[b] for b < buckets. With few buckets, a running sum in
  // Jacobian form. Otherwise the buckets are cut into kSumLanes segments of
  // `len` that step together, one bucket each: segment k keeps its running
  // sum S_k and the sum T_k of its running sums, both affine, and the
  // additions of a step share one inversion. Segment k's share of the total is
  // T_k + k·len·S_k, and Σ_k k·S_k is a running sum over the segments.
  J weighted_sum(Worker& s, std::size_t buckets) const {
    if (buckets < kAffineMinBuckets) {
      J sum;
      J total;
      for (std::size_t b = buckets; b-- > 0;) {
        const P& a = s.acc[b];
        if (!is_inf(a)) sum = sum.add_mixed(AffinePoint<C>(a.x, a.y));
        if (!sum.is_identity()) total += sum;
      }
      return total;
    }
    const std::size_t len = buckets / kSumLanes;
    P* running = s.work.data();
    P* sums = running + kSumLanes;
    std::fill(running, sums + kSumLanes, P{});
    for (std::size_t step = len; step-- > 0;) {
      std::size_t n = 0;
      for (std::uint32_t k = 0; k < kSumLanes; ++k) {
        add_or_stage(s, running[k], s.acc[k * len + step], k, n);
      }
      if (n != 0) add_staged(s, n, running);
      n = 0;
      for (std::uint32_t k = 0; k < kSumLanes; ++k) add_or_stage(s, sums[k], running[k], k, n);
      if (n != 0) add_staged(s, n, sums);
    }
    J total;
    J tail;      // S_k + … + S_{L−1}
    J weighted;  // Σ_k k·S_k
    for (std::size_t k = kSumLanes; k-- > 0;) {
      if (!is_inf(sums[k])) total = total.add_mixed(AffinePoint<C>(sums[k].x, sums[k].y));
      if (k == 0) break;
      if (!is_inf(running[k])) tail = tail.add_mixed(AffinePoint<C>(running[k].x, running[k].y));
      weighted += tail;
    }
    for (std::size_t m = 1; m < len; m *= 2) weighted = weighted.dbl();
    return total + weighted;
  }

  // The terms plan.order[begin, end) with a nonzero digit in window w into
  // s.refs (point reference and sign) and s.bucket_of, counted in s.fill.
  std::size_t gather_window(Worker& s, unsigned w, std::size_t begin, std::size_t end) const {
    std::size_t m = 0;
    for (std::size_t e = begin; e < end; ++e) {
      const std::uint32_t i = plan_.order[e];
      const std::int32_t d = window_digit(ordered_[e], w, plan_.c);
      if (d == 0) continue;
      const std::uint32_t b = static_cast<std::uint32_t>(d < 0 ? -d : d) - 1;
      // The 8-lane path reads the converted copy, indexed by position.
      s.refs[m] = (s.vec ? static_cast<std::uint32_t>(e) : i) | (d < 0 ? 0x80000000u : 0u);
      s.bucket_of[m] = b;
      ++s.fill[b];
      ++m;
    }
    return m;
  }

  // Adds the terms [begin, end) that `gather` lists into the bucket sums.
  template <class Gather>
  void accumulate(Worker& s, std::size_t buckets, std::size_t begin, std::size_t end,
                  Gather& gather) const {
    std::fill(s.fill.begin(), s.fill.begin() + buckets, 0u);
    const std::size_t m = gather(s, begin, end);
    if (m == 0) return;
    if (s.vec) {
      using Vec = detail::IfmaBuckets<kDegree>;
      if (spread_evenly(s, buckets, m, std::min(Vec::kRound, buckets / 8))) {
        s.vec->add_direct(*staged_, s.refs.data(), s.bucket_of.data(), m);
        return;
      }
      // Counting sort by bucket, then the 8-lane bucket sums.
      s.touched.clear();
      std::uint32_t total = 0;
      for (std::uint32_t b = 0; b < buckets; ++b) {
        if (s.fill[b] == 0) continue;
        s.offset[b] = total;
        s.len[b] = s.fill[b];
        s.fill[b] = total;
        total += s.len[b];
        s.touched.push_back(b);
      }
      for (std::size_t e = 0; e < m; ++e) s.sorted[s.fill[s.bucket_of[e]]++] = s.refs[e];
      s.vec->add(*staged_, s.sorted.data(), s.offset.data(), s.len.data(), s.touched);
      return;
    }
    if (const std::size_t batch = std::min(kBatch, buckets / 8);
        spread_evenly(s, buckets, m, batch)) {
      accumulate_affine(s, m, batch);
      return;
    }
    // Lay the buckets out one after another, each starting with its running sum.
    s.touched.clear();
    std::uint32_t total = 0;
    for (std::uint32_t b = 0; b < buckets; ++b) {
      if (s.fill[b] == 0) continue;
      const bool has = !is_inf(s.acc[b]);
      s.offset[b] = total;
      s.len[b] = s.fill[b] + (has ? 1 : 0);
      if (has) s.work[total] = s.acc[b];
      s.fill[b] = total + (has ? 1 : 0);
      total += s.len[b];
      s.touched.push_back(b);
    }
    constexpr std::size_t kAhead = 24;
    for (std::size_t e = 0; e < std::min(m, kAhead); ++e) prefetch_point(s.refs[e]);
    for (std::size_t e = 0; e < m; ++e) {
      if (e + kAhead < m) prefetch_point(s.refs[e + kAhead]);
      s.work[s.fill[s.bucket_of[e]]++] = load_point(s.refs[e]);
    }
    // Sum each bucket pairwise until one point is left.
    s.active.clear();
    for (const std::uint32_t b : s.touched) {
      if (s.len[b] >= 2) s.active.push_back(b);
    }
    while (!s.active.empty()) {
      std::size_t a = 0;
      while (a < s.active.size()) {
        std::size_t stop = a;
        std::size_t pairs = 0;
        while (stop < s.active.size() && pairs < kBatch) pairs += s.len[s.active[stop++]] / 2;
        add_pairs(s, a, stop);
        a = stop;
      }
      std::size_t keep = 0;
      for (const std::uint32_t b : s.active) {
        if (s.len[b] >= 2) s.active[keep++] = b;
      }
      s.active.resize(keep);
    }
    for (const std::uint32_t b : s.touched) s.acc[b] = s.work[s.offset[b]];
  }

  // Whether the m gathered terms go straight into their buckets, in batches of
  // up to `batch` additions with one term per bucket: there are enough
  // buckets, and no bucket holds so many terms that it needs many more batches
  // than the terms fill.
  static bool spread_evenly(const Worker& s, std::size_t buckets, std::size_t m,
                            std::size_t batch) noexcept {
    if (buckets < kAffineMinBuckets) return false;
    const std::uint32_t fullest = *std::max_element(s.fill.data(), s.fill.data() + buckets);
    return fullest <= 2 * m / batch + 8;
  }

  // Adds the m gathered terms straight into the affine bucket sums, in batches
  // of at most `batch` additions that share one inversion. A batch holds at
  // most one term per bucket; a term whose bucket is already in the batch
  // waits for the next one. Only for terms spread over many buckets: the
  // batches needed are at least the largest bucket's count.
  void accumulate_affine(Worker& s, std::size_t m, std::size_t batch) const {
    detail::run_bucket_rounds(
        m, batch, s.deferred.data(), 16,
        [&](std::size_t e) {
          prefetch_point(s.refs[e]);
          __builtin_prefetch(&s.acc[s.bucket_of[e]]);
        },
        [&](std::size_t e, std::size_t& n) { return stage(s, e, n); },
        [&](std::size_t n) { add_staged(s, n); });
  }

  // Term e into the batch (n its size), or false when its bucket is already
  // in the batch. A term that needs no shared inversion (an empty bucket, or
  // one whose point has the term's x, which doubles or vanishes) is added at
  // once.
  bool stage(Worker& s, std::size_t e, std::size_t& n) const {
    const std::uint32_t b = s.bucket_of[e];
    if (s.busy[b] != 0) return false;
    if (add_or_stage(s, s.acc[b], load_point(s.refs[e]), b, n)) s.busy[b] = 1;
    return true;
  }

  // sum ← sum + p at once when that needs no shared inversion (either is the
  // point at infinity, or both have the same x: a doubling or the point at
  // infinity); otherwise p goes into the batch as staged term n for
  // sums[slot] (see add_staged), and the result is true.
  bool add_or_stage(Worker& s, P& sum, const P& p, std::uint32_t slot, std::size_t& n) const {
    if (is_inf(p)) return false;
    if (is_inf(sum)) {
      sum = p;
    } else if (sum.x == p.x) {
      const J both = J(AffinePoint<C>(sum.x, sum.y)).add_mixed(AffinePoint<C>(p.x, p.y));
      const AffinePoint<C> a = both.to_affine();
      sum = a.is_identity() ? P{} : P{a.x(), a.y()};
    } else {
      s.staged[n] = p;
      s.staged_bucket[n] = slot;
      s.den[n] = p.x - sum.x;
      ++n;
      return true;
    }
    return false;
  }

  // sums[b] ← sums[b] + p for the n staged terms (b their slot; by default
  // the bucket sums), with one inversion. The products run as two interleaved
  // chains, and the sums two at a time, so that one multiplication's latency
  // hides behind the other's.
  void add_staged(Worker& s, std::size_t n) const { add_staged(s, n, s.acc.data()); }
  void add_staged(Worker& s, std::size_t n, P* sums) const {
    F* scratch = s.scratch.data();
    const F* den = s.den.data();
    const std::size_t h = n / 2;
    // Prefix products of [0, h) and of [h, n).
    F lo = F::one();
    F hi = F::one();
    for (std::size_t i = 0; i < h; ++i) {
      scratch[i] = lo;
      lo *= den[i];
      scratch[h + i] = hi;
      hi *= den[h + i];
    }
    if (n % 2 == 1) {
      scratch[n - 1] = hi;
      hi *= den[n - 1];
    }
    const F inv = (lo * hi).inverse();
    F inv_lo = inv * hi;
    F inv_hi = inv * lo;
    if (n % 2 == 1) {
      const F t = inv_hi * scratch[n - 1];
      inv_hi *= den[n - 1];
      scratch[n - 1] = t;
    }
    for (std::size_t i = h; i-- > 0;) {
      const F t_lo = inv_lo * scratch[i];
      inv_lo *= den[i];
      scratch[i] = t_lo;
      const F t_hi = inv_hi * scratch[h + i];
      inv_hi *= den[h + i];
      scratch[h + i] = t_hi;
    }
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      const std::uint32_t b0 = s.staged_bucket[i];
      const std::uint32_t b1 = s.staged_bucket[i + 1];
      P& a0 = sums[b0];
      P& a1 = sums[b1];
      const P& p0 = s.staged[i];
      const P& p1 = s.staged[i + 1];
      const F l0 = (p0.y - a0.y) * scratch[i];
      const F l1 = (p1.y - a1.y) * scratch[i + 1];
      const F x0 = l0.square() - a0.x - p0.x;
      const F x1 = l1.square() - a1.x - p1.x;
      a0.y = l0 * (a0.x - x0) - a0.y;
      a1.y = l1 * (a1.x - x1) - a1.y;
      a0.x = x0;
      a1.x = x1;
      s.busy[b0] = 0;
      s.busy[b1] = 0;
    }
    if (i < n) {
      const std::uint32_t b = s.staged_bucket[i];
      P& a = sums[b];
      const P& p = s.staged[i];
      const F l = (p.y - a.y) * scratch[i];
      const F x3 = l.square() - a.x - p.x;
      a.y = l * (a.x - x3) - a.y;
      a.x = x3;
      s.busy[b] = 0;
    }
  }

  static PairKind classify(const P& p, const P& q) noexcept {
    if (is_inf(q)) return PairKind::kLeft;
    if (is_inf(p)) return PairKind::kRight;
    if (!(p.x == q.x)) return PairKind::kAdd;
    if (p.y == q.y && !p.y.is_zero()) return PairKind::kDouble;
    return PairKind::kInfinity;
  }

  // One level of pairwise sums for the buckets active[a_begin, a_end):
  // work[o + j] ← work[o + 2j] + work[o + 2j + 1], with one shared inversion.
  void add_pairs(Worker& s, std::size_t a_begin, std::size_t a_end) const {
    P* work = s.work.data();
    F* scratch = s.scratch.data();
    PairKind* kinds = s.kinds.data();
    // Prefix products of the denominators, in two interleaved chains (even
    // and odd positions) so that one multiplication's latency hides behind
    // the other's.
    F prod[2] = {F::one(), F::one()};
    std::size_t g = 0;
    for (std::size_t a = a_begin; a < a_end; ++a) {
      const std::uint32_t b = s.active[a];
      const P* seg = work + s.offset[b];
      const std::size_t pairs = s.len[b] / 2;
      for (std::size_t j = 0; j < pairs; ++j, ++g) {
        const P& p = seg[2 * j];
        const P& q = seg[2 * j + 1];
        const PairKind kind = classify(p, q);
        kinds[g] = kind;
        if (kind == PairKind::kAdd) {
          scratch[g] = prod[g & 1];
          prod[g & 1] *= q.x - p.x;
        } else if (kind == PairKind::kDouble) {
          scratch[g] = prod[g & 1];
          prod[g & 1] *= p.y.dbl();
        }
      }
    }
    // Individual inverses, last to first.
    const F both = (prod[0] * prod[1]).inverse();
    F inv[2] = {both * prod[1], both * prod[0]};
    for (std::size_t a = a_end; a-- > a_begin;) {
      const std::uint32_t b = s.active[a];
      const P* seg = work + s.offset[b];
      const std::size_t pairs = s.len[b] / 2;
      for (std::size_t j = pairs; j-- > 0;) {
        --g;
        const PairKind kind = kinds[g];
        if (kind != PairKind::kAdd && kind != PairKind::kDouble) continue;
        const P& p = seg[2 * j];
        const P& q = seg[2 * j + 1];
        const F den = kind == PairKind::kAdd ? q.x - p.x : p.y.dbl();
        const F t = inv[g & 1] * scratch[g];
        inv[g & 1] *= den;
        scratch[g] = t;
      }
    }
    // The sums, written over the front half of each bucket.
    for (std::size_t a = a_begin; a < a_end; ++a) {
      const std::uint32_t b = s.active[a];
      P* seg = work + s.offset[b];
      const std::size_t length = s.len[b];
      const std::size_t pairs = length / 2;
      for (std::size_t j = 0; j < pairs; ++j, ++g) {
        const P p = seg[2 * j];
        const P q = seg[2 * j + 1];
        switch (kinds[g]) {
          case PairKind::kLeft:
            seg[j] = p;
            break;
          case PairKind::kRight:
            seg[j] = q;
            break;
          case PairKind::kInfinity:
            seg[j] = P{};
            break;
          case PairKind::kAdd:
          case PairKind::kDouble: {
            F lambda;
            if (kinds[g] == PairKind::kAdd) {
              lambda = (q.y - p.y) * scratch[g];
            } else {
              const F xx = p.x.square();
              lambda = (xx.dbl() + xx) * scratch[g];
            }
            const F x3 = lambda.square() - p.x - q.x;
            seg[j] = P{x3, lambda * (p.x - x3) - p.y};
            break;
          }
        }
      }
      if (length % 2 == 1) seg[pairs] = seg[length - 1];
      s.len[b] = static_cast<std::uint32_t>(pairs + length % 2);
    }
  }

  std::function<void()> points_done_;
  const std::uint8_t* points_;
  const std::uint8_t* scalars_;
  std::size_t count_;
  unsigned threads_;
  bool ifma_;
  Plan plan_;
  std::unique_ptr<detail::IfmaPoints<kDegree>> staged_;  // the points in the 8-lane form
  LargeArray<Limbs> ordered_;                            // scalars in plan order
  LargeArray<Limbs> halves_;                             // fixed bases: the GLV halves
};

template <class C>
JacobianPoint<C> run_msm(std::span<const std::uint8_t> points,
                         std::span<const std::uint8_t> scalars, unsigned threads, MsmKernel kernel,
                         const std::function<void()>& points_done = {}) {
  using M = Msm<C>;
  const std::size_t count = std::min(points.size() / M::kStored, scalars.size() / kScalarSize);
  return M(points.data(), scalars.data(), count, threads, kernel, points_done).run();
}

template <class F>
void store_field(const F& v, std::uint8_t* out) noexcept;
template <>
void store_field(const Fq& v, std::uint8_t* out) noexcept {
  std::memcpy(out, v.montgomery().data(), 32);
}
template <>
void store_field(const Fq2& v, std::uint8_t* out) noexcept {
  store_field(v.c0, out);
  store_field(v.c1, out + 32);
}

std::optional<Fq> load_field(const std::uint8_t* in) noexcept {
  Limbs v;
  std::memcpy(v.data(), in, 32);
  if (!detail::limbs_less(v, FqParams::kModulus)) return std::nullopt;
  return Fq::from_montgomery(v);
}

bool all_zero(std::span<const std::uint8_t> bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

G1Jacobian msm_g1(std::span<const std::uint8_t> points, std::span<const std::uint8_t> scalars,
                  unsigned threads, MsmKernel kernel, const std::function<void()>& points_done) {
  return run_msm<G1Curve>(points, scalars, threads, kernel, points_done);
}

G2Jacobian msm_g2(std::span<const std::uint8_t> points, std::span<const std::uint8_t> scalars,
                  unsigned threads, MsmKernel kernel, const std::function<void()>& points_done) {
  return run_msm<G2Curve>(points, scalars, threads, kernel, points_done);
}

bool msm_uses_ifma() noexcept {
  return detail::ifma_available();
}

namespace {
template <class C, std::size_t kSize>
JacobianPoint<C> typed_msm(std::span<const AffinePoint<C>> points, std::span<const Fr> scalars,
                           unsigned threads, MsmKernel kernel) {
  const std::size_t count = std::min(points.size(), scalars.size());
  std::vector<std::uint8_t> point_bytes(count * kSize);
  std::vector<std::uint8_t> scalar_bytes(count * kScalarSize);
  for (std::size_t i = 0; i < count; ++i) {
    const auto p = to_stored(points[i]);
    std::memcpy(point_bytes.data() + i * kSize, p.data(), kSize);
    const auto k = to_scalar_bytes(scalars[i]);
    std::memcpy(scalar_bytes.data() + i * kScalarSize, k.data(), kScalarSize);
  }
  return run_msm<C>(point_bytes, scalar_bytes, threads, kernel);
}
}  // namespace

G1Jacobian msm(std::span<const G1Affine> points, std::span<const Fr> scalars, unsigned threads,
               MsmKernel kernel) {
  return typed_msm<G1Curve, kG1StoredSize>(points, scalars, threads, kernel);
}

G2Jacobian msm(std::span<const G2Affine> points, std::span<const Fr> scalars, unsigned threads,
               MsmKernel kernel) {
  return typed_msm<G2Curve, kG2StoredSize>(points, scalars, threads, kernel);
}

bool FixedBaseLayout::usable() const noexcept {
  if (window < 2 || window > 20 || windows == 0) return false;
  const std::size_t bits = std::size_t{window} * windows;
  if (bits < 129 || bits >= 192 || count == 0 || count > (std::uint64_t{1} << 31)) return false;
  if (entries() > (std::size_t{1} << 31)) return false;
  return !ifma || detail::ifma_available();
}

FixedBaseLayout fixed_base_layout(std::size_t count, MsmKernel kernel) noexcept {
  FixedBaseLayout layout;
  layout.count = count;
  // About 2·count·(129/c) bucket additions against 2^(c−1) buckets reduced once.
  layout.window = std::clamp(static_cast<unsigned>(std::bit_width(count)) - 2, 4u, 16u);
  layout.windows = (129 + layout.window - 1) / layout.window;
  layout.ifma = kernel == MsmKernel::kAuto && detail::ifma_available();
  return layout;
}

void build_fixed_base_table(std::span<const std::uint8_t> bases, const FixedBaseLayout& layout,
                            std::span<std::uint8_t> table, unsigned threads) {
  const std::size_t n = layout.count;
  const std::size_t size = layout.entry_size();
  constexpr std::size_t kBlock = 1024;
  parallel_for((n + kBlock - 1) / kBlock, resolve_threads(threads), [&](std::size_t blk, unsigned) {
    const std::size_t first = blk * kBlock;
    const std::size_t len = std::min(n, first + kBlock) - first;
    std::vector<G1Jacobian> cur(len);
    std::vector<Fq> prefix(len);
    for (std::size_t b = 0; b < len; ++b) {
      const std::uint8_t* p = bases.data() + (first + b) * kG1StoredSize;
      if (all_zero({p, kG1StoredSize})) continue;
      Limbs x, y;
      std::memcpy(x.data(), p, 32);
      std::memcpy(y.data(), p + 32, 32);
      cur[b] = G1Jacobian(Fq::from_montgomery(x), Fq::from_montgomery(y), Fq::one());
    }
    for (unsigned j = 0; j < layout.windows; ++j) {
      // The affine forms with one inversion for the block.
      Fq acc = Fq::one();
      for (std::size_t b = 0; b < len; ++b) {
        prefix[b] = acc;
        if (!cur[b].is_identity()) acc *= cur[b].z();
      }
      Fq inv = acc.inverse();
      for (std::size_t b = len; b-- > 0;) {
        const G1Jacobian& q = cur[b];
        std::array<std::uint8_t, kG1StoredSize> stored[2]{};
        if (!q.is_identity()) {
          const Fq zi = inv * prefix[b];
          inv *= q.z();
          const Fq zi2 = zi.square();
          const Fq x = q.x() * zi2;
          const Fq y = q.y() * zi2 * zi;
          stored[0] = to_stored(G1Affine(x, y));
          stored[1] = to_stored(G1Affine(x * glv_beta(), y));
        }
        for (unsigned half = 0; half < 2; ++half) {
          std::uint8_t* out = table.data() + ((2 * std::size_t{j} + half) * n + first + b) * size;
          if (q.is_identity()) {
            std::memset(out, 0, size);
          } else if (layout.ifma) {
            std::uint64_t limbs[10];
            detail::ifma_convert_g1(stored[half].data(), 1, limbs);
            std::memcpy(out, limbs, sizeof(limbs));
          } else {
            std::memcpy(out, stored[half].data(), kG1StoredSize);
          }
        }
      }
      if (j + 1 == layout.windows) break;
      for (auto& q : cur) {
        for (unsigned d = 0; d < layout.window; ++d) q = q.dbl();
      }
    }
  });
}

G1Jacobian msm_g1_fixed(std::span<const std::uint8_t> table, const FixedBaseLayout& layout,
                        std::span<const std::uint8_t> bases, std::span<const std::uint8_t> scalars,
                        unsigned threads) {
  using M = Msm<G1Curve>;
  if (layout.count == 0) return G1Jacobian();
  return M(table.data(), scalars.data(), layout.count, threads,
           layout.ifma ? MsmKernel::kAuto : MsmKernel::kPortable, {})
      .run_fixed(layout, bases.data());
}

std::array<std::uint8_t, kG1StoredSize> to_stored(const G1Affine& p) noexcept {
  std::array<std::uint8_t, kG1StoredSize> out{};
  if (p.is_identity()) return out;
  store_field(p.x(), out.data());
  store_field(p.y(), out.data() + 32);
  return out;
}

std::array<std::uint8_t, kG2StoredSize> to_stored(const G2Affine& p) noexcept {
  std::array<std::uint8_t, kG2StoredSize> out{};
  if (p.is_identity()) return out;
  store_field(p.x(), out.data());
  store_field(p.y(), out.data() + 64);
  return out;
}

std::optional<G1Affine> g1_from_stored(
    std::span<const std::uint8_t, kG1StoredSize> bytes) noexcept {
  if (all_zero(bytes)) return G1Affine();
  const auto x = load_field(bytes.data());
  const auto y = load_field(bytes.data() + 32);
  if (!x || !y) return std::nullopt;
  return G1Affine(*x, *y);
}

std::optional<G2Affine> g2_from_stored(
    std::span<const std::uint8_t, kG2StoredSize> bytes) noexcept {
  if (all_zero(bytes)) return G2Affine();
  std::optional<Fq> c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = load_field(bytes.data() + 32 * i);
    if (!c[i]) return std::nullopt;
  }
  return G2Affine(Fq2{*c[0], *c[1]}, Fq2{*c[2], *c[3]});
}

std::array<std::uint8_t, kScalarSize> to_scalar_bytes(const Fr& k) noexcept {
  std::array<std::uint8_t, kScalarSize> out{};
  const Limbs v = k.to_limbs();
  std::memcpy(out.data(), v.data(), kScalarSize);
  return out;
}

}  // namespace ostrel::bn254
