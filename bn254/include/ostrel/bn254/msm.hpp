#pragma once
// Multi-scalar multiplication Σ kᵢ·Pᵢ in G1 and G2 (bucket method).
//
// Points are read in the storage form of `.zkey` files, so a caller can hand
// over a memory-mapped section without copying it: affine coordinates, each
// base-field element as its Montgomery form in 32 little-endian bytes;
// G1 x‖y (64 bytes), G2 x.c0‖x.c1‖y.c0‖y.c1 (128 bytes); all-zero bytes for
// the point at infinity. No alignment is required. Scalars are 256-bit
// little-endian integers (32 bytes each, plain form, any value).
//
// Method: signed windows of c bits (c chosen from the scalars' sizes), bucket
// sums built with affine additions that share one inversion per batch, then
// the usual running sum. In windows of many buckets whose terms spread evenly,
// the portable code adds each term straight into its bucket, one term per
// bucket per batch; otherwise the points of one bucket are summed pairwise,
// level by level, so skewed scalars such as a witness full of 0s and 1s cost
// no more than random ones. Windows are spread over threads. Zero scalars and
// points at infinity are skipped.
//
// Timing: variable-time in the scalars and points (branches and memory access
// depend on them). A prover that feeds secret witness values in here is not
// protected against timing or cache side channels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "ostrel/bn254/curve.hpp"
#include "ostrel/bn254/field.hpp"

namespace ostrel::bn254 {

// Which arithmetic the bucket sums use.
enum class MsmKernel {
  kAuto,      // 8-lane AVX-512 IFMA when the processor has it, else portable
  kPortable,  // the portable 64-bit code only
};

inline constexpr std::size_t kG1StoredSize = 64;
inline constexpr std::size_t kG2StoredSize = 128;
inline constexpr std::size_t kScalarSize = 32;

// Σ scalars[i]·points[i] over the first count = min(points.size()/64,
// scalars.size()/32) terms. The points must lie on the curve (not checked; an
// off-curve input gives a meaningless but well-defined result). `threads`:
// 0 = all available processors. Safe to call concurrently.
// `points_done`, when set, is called once the points will not be read again
// (the 8-lane kernel copies them at the start; the portable one reads them to
// the end), so that a caller can drop memory-mapped pages early.
[[nodiscard]] G1Jacobian msm_g1(std::span<const std::uint8_t> points,
                                std::span<const std::uint8_t> scalars, unsigned threads = 0,
                                MsmKernel kernel = MsmKernel::kAuto,
                                const std::function<void()>& points_done = {});
// The same in G2 (128-byte points).
[[nodiscard]] G2Jacobian msm_g2(std::span<const std::uint8_t> points,
                                std::span<const std::uint8_t> scalars, unsigned threads = 0,
                                MsmKernel kernel = MsmKernel::kAuto,
                                const std::function<void()>& points_done = {});

// Typed forms over the first min(points.size(), scalars.size()) terms.
[[nodiscard]] G1Jacobian msm(std::span<const G1Affine> points, std::span<const Fr> scalars,
                             unsigned threads = 0, MsmKernel kernel = MsmKernel::kAuto);
[[nodiscard]] G2Jacobian msm(std::span<const G2Affine> points, std::span<const Fr> scalars,
                             unsigned threads = 0, MsmKernel kernel = MsmKernel::kAuto);

// True when MsmKernel::kAuto uses the AVX-512 IFMA arithmetic on this processor.
[[nodiscard]] bool msm_uses_ifma() noexcept;

// The storage form of a point and back. Decoding fails (nullopt) when a
// coordinate is not below p; it does not check the curve equation.
[[nodiscard]] std::array<std::uint8_t, kG1StoredSize> to_stored(const G1Affine& p) noexcept;
[[nodiscard]] std::array<std::uint8_t, kG2StoredSize> to_stored(const G2Affine& p) noexcept;
[[nodiscard]] std::optional<G1Affine> g1_from_stored(
    std::span<const std::uint8_t, kG1StoredSize> bytes) noexcept;
[[nodiscard]] std::optional<G2Affine> g2_from_stored(
    std::span<const std::uint8_t, kG2StoredSize> bytes) noexcept;

// The 32-byte little-endian plain form of a scalar.
[[nodiscard]] std::array<std::uint8_t, kScalarSize> to_scalar_bytes(const Fr& k) noexcept;

}  // namespace ostrel::bn254
