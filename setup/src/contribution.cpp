/*
 * Builds the record that proves knowledge of delta for one key contribution. Two G1 points are
 * hashed together with the circuit hash, the digest seeds a ChaCha stream, and the stream selects
 * a G2 point that is then multiplied by delta. The result depends only on the arguments, so anyone
 * holding the transcript can derive the same G2 point. That holds only while byte order, draw
 * order and sign rule stay exactly as they are: changing one of them yields a different point
 * without any error.
 */
#include "contribution.hpp"

#include <algorithm>

#include "ostrel/formats/blake2b.hpp"

namespace ostrel::setup::detail {

namespace {

using ostrel::bn254::Fq;
using ostrel::bn254::Fq2;
using ostrel::bn254::FqParams;
using ostrel::bn254::G1Curve;
using ostrel::bn254::G2Curve;
using ostrel::bn254::Limbs;

// Writes exactly 32 bytes. Limbs run from least to most significant, so they are filled in from
// the end: i = 0 puts the lowest byte of l[0] in out[31], and i = 8 puts the lowest byte of l[1]
// in out[23].
void put_be(std::uint8_t* out, const Fq& v) noexcept {
  const Limbs l = v.to_limbs();
  for (int i = 0; i < 32; ++i) out[31 - i] = static_cast<std::uint8_t>(l[i / 8] >> (8 * (i % 8)));
}

// ffjavascript's ChaCha: the ChaCha20 block function (ten double rounds) on
// the constants, an eight-word key and a 128-bit counter that starts at 0;
// words are consumed in order, a 64-bit value being two words, high first.
class ChaCha {
 public:
  explicit ChaCha(const std::uint32_t (&seed)[8]) noexcept {
    state_[0] = 0x61707865;
    state_[1] = 0x3320646E;
    state_[2] = 0x79622D32;
    state_[3] = 0x6B206574;
    // The seed fills words 4 to 11. Words 12 to 15 keep their zero initialiser and serve as the
    // block counter.
    for (int i = 0; i < 8; ++i) state_[4 + i] = seed[i];
  }

  std::uint32_t next_u32() noexcept {
    if (idx_ == 16) update();
    return buff_[idx_++];
  }
  std::uint64_t next_u64() noexcept {
    // The high word is drawn in its own statement because the operands of `|` have no fixed
    // evaluation order; two calls in one expression could swap the halves.
    const std::uint64_t hi = next_u32();
    return hi << 32 | next_u32();
  }

 private:
  // n must be 1 to 31, since a shift by 32 is undefined.
  static std::uint32_t rotl(std::uint32_t v, int n) noexcept { return v << n | v >> (32 - n); }
  static void quarter(std::uint32_t* s, int a, int b, int c, int d) noexcept {
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d];
    s[b] = rotl(s[b] ^ s[c], 7);
  }
  void update() noexcept {
    for (int i = 0; i < 16; ++i) buff_[i] = state_[i];
    for (int i = 0; i < 10; ++i) {
      // The first four calls mix the columns of the 4×4 state, the next four its diagonals.
      quarter(buff_, 0, 4, 8, 12);
      quarter(buff_, 1, 5, 9, 13);
      quarter(buff_, 2, 6, 10, 14);
      quarter(buff_, 3, 7, 11, 15);
      quarter(buff_, 0, 5, 10, 15);
      quarter(buff_, 1, 6, 11, 12);
      quarter(buff_, 2, 7, 8, 13);
      quarter(buff_, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) buff_[i] += state_[i];
    idx_ = 0;
    // Adds one to the counter, lowest word first, and carries on only when a word wraps from
    // 0xFFFFFFFF to 0. This has to follow the addition above, which needs the counter value this
    // block was made with.
    for (int i = 12; i < 16; ++i) {
      if (++state_[i] != 0) break;
    }
  }

  std::uint32_t state_[16] = {};
  std::uint32_t buff_[16] = {};
  // 16 means the buffer is used up, so the first draw generates a block.
  int idx_ = 16;
};

// ffjavascript's Fq fromRng: four 64-bit draws (least significant first)
// masked to 254 bits until below p, taken as the Montgomery representation.
Fq fq_from_rng(ChaCha& rng) noexcept {
  for (;;) {
    Limbs v{};
    for (int i = 0; i < 4; ++i) v[i] = rng.next_u64();
    v[3] &= (std::uint64_t{1} << 62) - 1;  // p has 254 bits
    // Compares from the top limb down. A value equal to p leaves this false and is drawn again, as
    // are larger ones; about three tries in four succeed.
    bool below = false;
    for (int i = 3; i >= 0; --i) {
      if (v[i] != FqParams::kModulus[i]) {
        below = v[i] < FqParams::kModulus[i];
        break;
      }
    }
    if (below) return Fq::from_montgomery(v);
  }
}

// ffjavascript's sign: a base-field value above (p − 1)/2 is negative; an
// Fq2 element takes the sign of c1, or of c0 when c1 is zero.
bool is_negative(const Fq& a) noexcept {
  // (p + 1)/2
  static constexpr Limbs kHalf{0x9e10460b6c3e7ea4, 0xcbc0b548b438e546, 0xdc2822db40c0ac2e,
                               0x183227397098d014};
  const Limbs v = a.to_limbs();
  for (int i = 3; i >= 0; --i) {
    if (v[i] != kHalf[i]) return v[i] > kHalf[i];
  }
  // All limbs match, so the value is (p + 1)/2, the smallest one that counts as negative.
  return true;
}
bool is_negative(const Fq2& a) noexcept {
  return a.c1.is_zero() ? is_negative(a.c0) : is_negative(a.c1);
}

// The G2 cofactor 2p − r.
constexpr Limbs kG2Cofactor{0x345f2299c0f9fa8d, 0x06ceecda572a2489, 0xb85045b68181585e,
                            0x30644e72e131a029};

}  // namespace

std::array<std::uint8_t, 64> g1_uncompressed(const G1Affine& p) {
  std::array<std::uint8_t, 64> out{};
  if (p.is_identity()) return out;
  put_be(out.data(), p.x());
  put_be(out.data() + 32, p.y());
  return out;
}

std::array<std::uint8_t, 128> g2_uncompressed(const G2Affine& p) {
  std::array<std::uint8_t, 128> out{};
  if (p.is_identity()) return out;
  put_be(out.data(), p.x().c1);
  put_be(out.data() + 32, p.x().c0);
  put_be(out.data() + 64, p.y().c1);
  put_be(out.data() + 96, p.y().c0);
  return out;
}

G2Affine hash_to_g2(std::span<const std::uint8_t, 64> hash) {
  std::uint32_t seed[8];
  // Only the first 32 of the 64 hash bytes are used, as big-endian words: bytes 01 02 03 04 give
  // 0x01020304.
  for (int i = 0; i < 8; ++i) {
    seed[i] = static_cast<std::uint32_t>(hash[4 * i]) << 24 |
              static_cast<std::uint32_t>(hash[4 * i + 1]) << 16 |
              static_cast<std::uint32_t>(hash[4 * i + 2]) << 8 | hash[4 * i + 3];
  }
  ChaCha rng(seed);
  for (;;) {
    Fq2 x;
    x.c0 = fq_from_rng(rng);
    x.c1 = fq_from_rng(rng);
    // Drawn before it is known whether x lies on the curve, so a failed try consumes this word
    // too. Moving it below the `continue` would shift the stream for the tries that follow.
    const bool greatest = (rng.next_u32() & 1) == 1;
    const auto y = ostrel::bn254::sqrt(x.square() * x + G2Curve::kB);
    if (!y) continue;
    // Negates the root exactly when its sign differs from the drawn bit, so the result does not
    // depend on which of the two roots sqrt returns.
    const Fq2 y_signed = greatest != is_negative(*y) ? -*y : *y;
    // A point on the G2 curve need not have order r; multiplying by the cofactor moves it into
    // that subgroup.
    return ostrel::bn254::scalar_mul(G2Affine(x, y_signed), kG2Cofactor).to_affine();
  }
}

Contribution make_contribution(const Hash64& circuit_hash, const Fr& delta, const Fr& s,
                               std::string name) {
  Contribution c;
  c.delta_after = ostrel::bn254::scalar_mul(G1Affine::generator(), delta).to_affine();
  c.g1_s = ostrel::bn254::scalar_mul(G1Affine::generator(), s).to_affine();
  c.g1_sx = ostrel::bn254::scalar_mul(c.g1_s, delta).to_affine();
  ostrel::formats::Blake2b512 transcript;
  transcript.update(circuit_hash);
  transcript.update(g1_uncompressed(c.g1_s));
  transcript.update(g1_uncompressed(c.g1_sx));
  c.transcript = transcript.finish();
  // The G2 point is fixed by a hash over both G1 points, so it cannot be chosen ahead of them. It
  // is not stored, as the transcript reproduces it. The pairings of g1_s with g2_spx and of g1_sx
  // with g2_sp agree when the same delta was used in both groups.
  const G2Affine g2_sp = hash_to_g2(c.transcript);
  c.g2_spx = ostrel::bn254::scalar_mul(g2_sp, delta).to_affine();
  c.name = std::move(name);
  return c;
}

}  // namespace ostrel::setup::detail
