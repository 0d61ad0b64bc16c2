#include "ostrel/setup/fixed_base.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "ostrel/bn254/parallel.hpp"
#include "ostrel/bn254/random.hpp"

namespace ostrel::setup {

namespace {

using ostrel::bn254::JacobianPoint;
using ostrel::bn254::Limbs;

// Bits of a scalar below r.
constexpr unsigned kScalarBits = 254;
// Scalars handled together by one thread: the affine additions of a chunk
// share one inversion per window.
constexpr std::size_t kChunk = 1024;

constexpr unsigned window_count(unsigned c) noexcept {
  // One more than the digits of a 254-bit number: the signed recoding can
  // carry into it.
  return (kScalarBits + c - 1) / c + 1;
}

// c bits of `k` starting at bit `pos` (bits past 256 read as zero).
std::uint32_t bits_at(const Limbs& k, unsigned pos, unsigned c) noexcept {
  if (pos >= 256) return 0;
  const unsigned limb = pos / 64;
  const unsigned shift = pos % 64;
  std::uint64_t v = k[limb] >> shift;
  if (shift + c > 64 && limb + 1 < 4) v |= k[limb + 1] << (64 - shift);
  return static_cast<std::uint32_t>(v & ((std::uint64_t{1} << c) - 1));
}

// Signed digits of `k` in base 2^c, least significant first, each in
// [−2^(c−1), 2^(c−1)]: Σ digits[w]·2^(c·w) = k.
void recode(const Limbs& k, unsigned c, unsigned windows, std::int32_t* digits) noexcept {
  const std::int32_t half = std::int32_t{1} << (c - 1);
  const std::int32_t full = std::int32_t{1} << c;
  std::int32_t carry = 0;
  for (unsigned w = 0; w < windows; ++w) {
    std::int32_t v = static_cast<std::int32_t>(bits_at(k, w * c, c)) + carry;
    if (v > half) {
      v -= full;
      carry = 1;
    } else {
      carry = 0;
    }
    digits[w] = v;
  }
}

// Replaces each of values[0..n) (all non-zero) by its inverse.
template <class F>
void invert_all(F* values, F* scratch, std::size_t n) noexcept {
  if (n == 0) return;
  F acc = F::one();
  for (std::size_t i = 0; i < n; ++i) {
    scratch[i] = acc;
    acc *= values[i];
  }
  F inv = acc.inverse();
  for (std::size_t i = n; i-- > 0;) {
    const F v = values[i];
    values[i] = inv * scratch[i];
    inv *= v;
  }
}

}  // namespace

template <class C>
FixedBaseTable<C>::FixedBaseTable(const Affine& base, unsigned window_bits, unsigned threads)
    : base_(base),
      window_bits_(window_bits < 1 ? 1 : (window_bits > 20 ? 20 : window_bits)),
      windows_(window_count(window_bits_)),
      per_window_(std::size_t{1} << (window_bits_ - 1)),
      table_(windows_ * per_window_) {
  using J = JacobianPoint<C>;
  // The base of every window, 2^(c·w)·P, in affine form.
  std::vector<Affine> bases(windows_);
  J b(base);
  for (unsigned w = 0; w < windows_; ++w) {
    bases[w] = b.to_affine();
    for (unsigned i = 0; i < window_bits_; ++i) b = b.dbl();
  }
  ostrel::bn254::parallel_for_blocks(windows_, 1, threads, [&](std::size_t w0, std::size_t w1) {
    std::vector<J> points(per_window_);
    std::vector<Field> zs(per_window_);
    std::vector<Field> scratch(per_window_);
    for (std::size_t w = w0; w < w1; ++w) {
      const Affine& bw = bases[w];
      J acc(bw);
      for (std::size_t j = 0; j < per_window_; ++j) {
        if (j > 0) acc = acc.add_mixed(bw);
        points[j] = acc;
        zs[j] = acc.z();  // never zero: j + 1 < 2^19 is far below the group order
      }
      invert_all(zs.data(), scratch.data(), per_window_);
      Entry* out = table_.data() + w * per_window_;
      for (std::size_t j = 0; j < per_window_; ++j) {
        const Field zi2 = zs[j].square();
        out[j] = Entry{points[j].x() * zi2, points[j].y() * zi2 * zs[j]};
      }
    }
  });
}

template <class C>
unsigned FixedBaseTable<C>::best_window(std::size_t count) noexcept {
  // Building one table entry (a Jacobian addition and its share of a batch
  // conversion) costs about four batched affine additions (measured).
  unsigned best = 1;
  double best_cost = 0;
  for (unsigned c = 1; c <= 20; ++c) {
    const double cost =
        static_cast<double>(window_count(c)) *
        (4.0 * static_cast<double>(std::size_t{1} << (c - 1)) + static_cast<double>(count));
    if (c == 1 || cost < best_cost) {
      best = c;
      best_cost = cost;
    }
  }
  return best;
}

template <class C>
std::size_t FixedBaseTable<C>::mul(std::span<const Fr> scalars, std::span<Affine> out,
                                   unsigned threads) const {
  if (out.size() != scalars.size()) std::abort();  // caller bug
  std::atomic<std::size_t> fallbacks{0};
  ostrel::bn254::parallel_for_blocks(
      scalars.size(), kChunk, threads, [&](std::size_t begin, std::size_t end) {
        fallbacks +=
            mul_chunk(scalars.subspan(begin, end - begin), out.subspan(begin, end - begin));
      });
  return fallbacks.load();
}

template <class C>
std::size_t FixedBaseTable<C>::mul_chunk(std::span<const Fr> scalars, std::span<Affine> out) const {
  enum : std::uint8_t { kInfinity, kFinite, kExceptional };
  const std::size_t n = scalars.size();
  std::vector<std::int32_t> digits(n * windows_);
  for (std::size_t i = 0; i < n; ++i) {
    recode(scalars[i].to_limbs(), window_bits_, windows_, digits.data() + i * windows_);
  }
  std::vector<Field> ax(n), ay(n);
  std::vector<std::uint8_t> state(n, kInfinity);
  // The additions of one window: lane, the table point (x, y) and the
  // denominator x − ax, later its inverse.
  std::vector<std::uint32_t> lane(n);
  std::vector<Field> px(n), py(n), den(n), scratch(n);

  for (unsigned w = 0; w < windows_; ++w) {
    const Entry* row = table_.data() + std::size_t{w} * per_window_;
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::int32_t d = digits[i * windows_ + w];
      if (d == 0 || state[i] == kExceptional) continue;
      const Entry& e = row[static_cast<std::size_t>(std::abs(d)) - 1];
      const Field y = d < 0 ? -e.y : e.y;
      if (state[i] == kInfinity) {
        ax[i] = e.x;
        ay[i] = y;
        state[i] = kFinite;
        continue;
      }
      const Field dx = e.x - ax[i];
      if (dx.is_zero()) {
        // The sum so far equals ± the table point: doubling or cancellation,
        // which the affine chord formula cannot do. Redone below.
        state[i] = kExceptional;
        continue;
      }
      lane[m] = static_cast<std::uint32_t>(i);
      px[m] = e.x;
      py[m] = y;
      den[m] = dx;
      ++m;
    }
    invert_all(den.data(), scratch.data(), m);
    for (std::size_t t = 0; t < m; ++t) {
      const std::size_t i = lane[t];
      const Field lambda = (py[t] - ay[i]) * den[t];
      const Field x3 = lambda.square() - ax[i] - px[t];
      ay[i] = lambda * (ax[i] - x3) - ay[i];
      ax[i] = x3;
    }
  }
  std::size_t fallbacks = 0;
  for (std::size_t i = 0; i < n; ++i) {
    switch (state[i]) {
      case kInfinity:
        out[i] = Affine();
        break;
      case kFinite:
        out[i] = Affine(ax[i], ay[i]);
        break;
      default:
        out[i] = ostrel::bn254::scalar_mul(base_, scalars[i]).to_affine();
        ++fallbacks;
        break;
    }
  }
  // The scalars of a set-up are derived from its secrets: leave no copy.
  ostrel::bn254::secure_wipe_n(digits.data(), digits.size());
  return fallbacks;
}

template class FixedBaseTable<ostrel::bn254::G1Curve>;
template class FixedBaseTable<ostrel::bn254::G2Curve>;

}  // namespace ostrel::setup
