/*
 * Writes, reopens and times a file holding the fixed-base table of a key's H points, which
 * msm_g1_fixed uses in place of the plain MSM. write_table lays down a 112-byte header, zeros up
 * to byte 4096 and then the entries; HTable::open maps such a file and accepts it only when
 * header, key and sampled entries agree. The SHA-256 of the H section in the header ties a file to
 * its key. time_table expects the file to exist already and goes through HTable::open itself, so a
 * rejected table ends the timing with an error.
 */
#include "ostrel/prover/tables.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/bn254/buffer.hpp"
#include "ostrel/core/fs.hpp"
#include "ostrel/core/sha256.hpp"

namespace ostrel::prover {
namespace {

using ostrel::bn254::FixedBaseLayout;
using ostrel::formats::ZkeySection;

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'L', 'T', 'B', 'L'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 112;  // fields (80) and their digest (32)
// Also the smallest file size that HTable::open goes on to read. The value is stored in the header
// and compared on opening, so changing it makes existing files unusable.
constexpr std::size_t kEntriesOffset = 4096;
// Bases whose entries are recomputed and compared when a table is opened.
constexpr std::size_t kSampledBases = 8;

// Lowest byte first whatever the host's byte order: 4096 is stored as 00 10 00 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Goes from the highest byte down, shifting what it has so far: 00 10 00 00 gives 0, 0, 0x10 and
// then 0x1000.
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}

// Byte offsets: magic 0, version 8, form 12, window 16, windows 20, count 24, entries offset 32,
// entries length 40, H digest 48, check 80. HTable::open reads these offsets with its own
// literals, so a field moved here must move there as well, with a new kVersion.
std::array<std::uint8_t, kHeaderSize> make_header(const FixedBaseLayout& layout,
                                                  const ostrel::core::Sha256& h_digest) {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::memcpy(out.data(), kMagic, 8);
  put_u32(out.data() + 8, kVersion);
  put_u32(out.data() + 12, layout.ifma ? 1 : 0);
  put_u32(out.data() + 16, layout.window);
  put_u32(out.data() + 20, layout.windows);
  put_u64(out.data() + 24, layout.count);
  put_u64(out.data() + 32, kEntriesOffset);
  put_u64(out.data() + 40, layout.bytes());
  std::memcpy(out.data() + 48, h_digest.data(), 32);
  // Covers bytes 0 to 79, the H digest included, so it must be computed after every other field is
  // in place.
  const auto check = ostrel::core::sha256({std::span<const std::uint8_t>(out.data(), 80)});
  std::memcpy(out.data() + 80, check.data(), 32);
  return out;
}

// The H points of the key, checked against the header's count.
ostrel::Result<std::span<const std::uint8_t>> h_points(const ostrel::formats::ZkeyFile& key) {
  const auto h = key.section(ZkeySection::kH);
  // sample_matches copies points out of this span by index without a bounds check, so the length
  // has to be settled here.
  if (h.size() != key.header().domain_size * ostrel::bn254::kG1StoredSize) {
    return ostrel::fail("the key's H section does not hold one point per domain element");
  }
  return h;
}

// Recomputes the entries of a few bases spread over the table and compares.
bool sample_matches(std::span<const std::uint8_t> bases, const FixedBaseLayout& layout,
                    std::span<const std::uint8_t> entries) {
  const std::size_t n = layout.count;
  const std::size_t k = std::min<std::size_t>(n, kSampledBases);
  std::vector<std::size_t> picks(k);
  std::vector<std::uint8_t> picked(k * ostrel::bn254::kG1StoredSize);
  for (std::size_t s = 0; s < k; ++s) {
    // The first and last base are both picked, the rest evenly between, rounded down: n = 1024 and
    // k = 8 give 0, 146, 292, 438, 584, 730, 876, 1023. A single base is handled apart because k -
    // 1 would be a zero divisor.
    picks[s] = k == 1 ? 0 : s * (n - 1) / (k - 1);
    std::memcpy(picked.data() + s * 64, bases.data() + picks[s] * 64, 64);
  }
  // Same window parameters, so the entries must come out byte for byte as in the full table; only
  // the number of bases per plane differs.
  FixedBaseLayout small = layout;
  small.count = k;
  std::vector<std::uint8_t> expected(small.bytes());
  ostrel::bn254::build_fixed_base_table(picked, small, expected, 1);
  const std::size_t size = layout.entry_size();
  // A plane holds one entry per base, so base i of plane p is entry p * n + i in the full table,
  // while pick s is entry p * k + s in the small one.
  for (std::size_t plane = 0; plane < 2 * std::size_t{layout.windows}; ++plane) {
    for (std::size_t s = 0; s < k; ++s) {
      if (std::memcmp(expected.data() + (plane * k + s) * size,
                      entries.data() + (plane * n + picks[s]) * size, size) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// += extends the file name itself, where /= would add a path component.
std::filesystem::path table_path(const std::filesystem::path& key) {
  std::filesystem::path out = key;
  out += ".tables";
  return out;
}

ostrel::Result<HTable> HTable::open(const std::filesystem::path& path,
                                    const ostrel::formats::ZkeyFile& key,
                                    ostrel::bn254::MsmKernel kernel) {
  auto mapped = ostrel::formats::MappedFile::open(path);
  if (!mapped) return ostrel::fail("cannot open the file", std::move(mapped.error()));
  const std::size_t size = mapped->bytes().size();
  // Must precede the header checks, which read up to byte 111 of the mapping.
  if (size < kEntriesOffset) {
    return ostrel::fail("the file is truncated (" + std::to_string(size) + " bytes)");
  }
  // The MSM reads every page at random within its passes: large pages where
  // the file system offers them, and the whole mapping faulted in at once.
  mapped->prefer_large_pages();
  mapped->prefetch(mapped->bytes());
  // From here on the mapping goes with the result (or is dropped with it).
  HTable table(std::move(*mapped));
  const std::uint8_t* bytes = table.file_.bytes().data();
  if (std::memcmp(bytes, kMagic, 8) != 0) return ostrel::fail("not a table file");
  // Checked before the fields are interpreted, so a damaged field is reported as damage and not as
  // another version or another key.
  const auto check = ostrel::core::sha256({std::span<const std::uint8_t>(bytes, 80)});
  if (std::memcmp(bytes + 80, check.data(), 32) != 0) {
    return ostrel::fail("the file's header is damaged");
  }
  if (const std::uint32_t version = get_u32(bytes + 8); version != kVersion) {
    return ostrel::fail("format version " + std::to_string(version) + ", expected " +
                        std::to_string(kVersion));
  }
  OSTREL_ASSIGN_OR_RETURN(const auto h, h_points(key));
  FixedBaseLayout layout;
  const std::uint32_t form = get_u32(bytes + 12);
  layout.ifma = form == 1;
  layout.window = get_u32(bytes + 16);
  layout.windows = get_u32(bytes + 20);
  layout.count = get_u64(bytes + 24);
  // The plain limits come first, so usable() only sees a window up to 64 and at most 256 windows.
  // A table of form 1 on a processor without IFMA gets its own message.
  if (form > 1 || layout.window > 64 || layout.windows > 256 || !layout.usable()) {
    if (form == 1 && !ostrel::bn254::msm_uses_ifma()) {
      return ostrel::fail("made for the AVX-512 IFMA kernel, which this processor lacks");
    }
    return ostrel::fail("the file's parameters are not usable");
  }
  if (layout.ifma && kernel == ostrel::bn254::MsmKernel::kPortable) {
    return ostrel::fail("made for the AVX-512 IFMA kernel while the portable one is in use");
  }
  // Hashes the whole H section on each open. The equal count also keeps the sampled indices inside
  // h, whose length h_points matched to the same domain size.
  if (layout.count != key.header().domain_size ||
      std::memcmp(bytes + 48, ostrel::core::sha256({h}).data(), 32) != 0) {
    return ostrel::fail("made for another proving key");
  }
  if (get_u64(bytes + 32) != kEntriesOffset || get_u64(bytes + 40) != layout.bytes()) {
    return ostrel::fail("the file's parameters are not usable");
  }
  // An exact match is required, so the entries span below ends where the mapping ends; surplus
  // bytes are refused like missing ones.
  if (size != kEntriesOffset + layout.bytes()) {
    return ostrel::fail("the file has " + std::to_string(size) + " bytes, expected " +
                        std::to_string(kEntriesOffset + layout.bytes()) +
                        (size < kEntriesOffset + layout.bytes() ? " (truncated)" : ""));
  }
  const std::span<const std::uint8_t> entries(bytes + kEntriesOffset, layout.bytes());
  if (!sample_matches(h, layout, entries)) {
    return ostrel::fail("the file's entries do not match the key's H points");
  }
  // Set only after the last check. entries_ points into the mapping held by file_, so it must not
  // outlive the table.
  table.layout_ = layout;
  table.entries_ = entries;
  return table;
}

ostrel::Result<std::uint64_t> write_table(const ostrel::formats::ZkeyFile& key,
                                          const std::filesystem::path& path,
                                          ostrel::bn254::MsmKernel kernel, unsigned threads) {
  OSTREL_ASSIGN_OR_RETURN(const auto h, h_points(key));
  const FixedBaseLayout layout = ostrel::bn254::fixed_base_layout(key.header().domain_size, kernel);
  if (!layout.usable()) return ostrel::fail("no usable table layout for this key");
  ostrel::bn254::LargeArray<std::uint8_t> entries(layout.bytes());
  ostrel::bn254::build_fixed_base_table(h, layout, entries.span(), threads);
  const auto header = make_header(layout, ostrel::core::sha256({h}));
  OSTREL_ASSIGN_OR_RETURN(auto file, ostrel::core::OutputFile::create(
                                         path, "failed to write the table file " + path.string()));
  file.write(header);
  // 4096 - 112 = 3984 zero bytes, which put the first entry at the offset recorded in the header.
  file.write(std::vector<std::uint8_t>(kEntriesOffset - kHeaderSize));
  // In slices: the file's buffer then holds one slice, not a copy of the table.
  constexpr std::size_t kSlice = std::size_t{64} << 20;
  // The last slice may be short: a table of 150 MiB goes out as 64, 64 and 22 MiB.
  for (std::size_t at = 0; at < entries.size(); at += kSlice) {
    file.write(entries.span().subspan(at, std::min(kSlice, entries.size() - at)));
  }
  OSTREL_RETURN_IF_ERROR(file.finish());
  const std::uint64_t written = file.written();
  OSTREL_RETURN_IF_ERROR(file.commit());
  // The written pages are clean and in small units: dropped, so that the
  // first proof reads the file back in the large ones its mapping asks for.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return written;
}

ostrel::Result<TableTiming> time_table(const ostrel::formats::ZkeyFile& key,
                                       const std::filesystem::path& path,
                                       ostrel::bn254::MsmKernel kernel, unsigned threads) {
  const std::span<const std::uint8_t> h = key.section(ZkeySection::kH);
  // Scalars below 2^253 < r, from a fixed generator (splitmix64): full-size
  // values, as the H MSM of every proof has.
  ostrel::bn254::LargeArray<ostrel::bn254::Limbs> scalars(key.header().domain_size);
  // The fixed seed gives each run the same scalars, so both sides and both rounds do the same
  // work.
  std::uint64_t state = 0x6f7374726c746273;
  const auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  };
  // The last limb is the highest; losing 3 bits leaves it below 2^61, and 192 + 61 = 253 bits.
  for (auto& s : scalars) s = {next(), next(), next(), next() >> 3};
  const std::span<const std::uint8_t> scalar_bytes = scalars.bytes();
  const auto elapsed_ms = [](auto&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  // Larger than a real timing, so the first round replaces both; the second round then keeps the
  // faster result of each side.
  TableTiming best{1e300, 1e300};
  for (int round = 0; round < 2; ++round) {
    best.without_ms = std::min(best.without_ms, elapsed_ms([&] {
                                 (void)ostrel::bn254::msm_g1(h, scalar_bytes, threads, kernel);
                               }));
    ostrel::Status opened;
    // Opening is timed too, with its hashing and sampling, since a proof that uses the table pays
    // for that as well.
    best.with_ms = std::min(best.with_ms, elapsed_ms([&] {
                              auto table = HTable::open(path, key, kernel);
                              if (!table) {
                                // A return in here only ends the timed body, so the error is
                                // carried out through opened and checked before another round
                                // starts.
                                opened = std::unexpected(table.error());
                                return;
                              }
                              (void)ostrel::bn254::msm_g1_fixed(table->entries(), table->layout(),
                                                                h, scalar_bytes, threads);
                            }));
    OSTREL_RETURN_IF_ERROR(opened);
  }
  return best;
}

}  // namespace ostrel::prover
