/*
 * Reads and writes Groth16 proving keys held in a ten-section container. ZkeyFile::open maps the
 * file, decodes the header, uses its counts to check the lengths of the other sections, then
 * checks the coefficients, and keeps spans into the mapping it owns. ZkeyWriter goes the other
 * way: its section calls have to come in ascending id order, a misstep is remembered by begin, and
 * finish reports it. encode_contributions builds the body of the last section as a separate byte
 * vector.
 */
#include "ostrel/formats/zkey.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "ostrel/bn254/msm.hpp"
#include "ostrel/bn254/parallel.hpp"

namespace ostrel::formats {
namespace {

using namespace ostrel::bn254;

// The ids run from 1 without gaps, which lets ZkeyFile keep the section with a given id at index
// id - 1.
constexpr std::array<std::uint32_t, kZkeySectionCount> kSectionIds = {1, 2, 3, 4, 5,
                                                                      6, 7, 8, 9, 10};
constexpr std::uint32_t kMaxLogDomain = 27;

constexpr std::uint32_t id_of(ZkeySection s) {
  return static_cast<std::uint32_t>(s);
}

// The caller must make sure the body holds a full point at this offset, as subspan and first do
// not check; read_header does so by testing the section's exact length beforehand. Infinity is
// tested before the curve equation so that it gets its own message.
ostrel::Result<G1Affine> read_g1(std::span<const std::uint8_t> body, std::size_t at,
                                 const char* name) {
  const auto p = g1_from_stored(body.subspan(at).first<kG1StoredSize>());
  if (!p) return ostrel::fail(fmt::format("{}: coordinate not below p", name));
  if (p->is_identity()) return ostrel::fail(fmt::format("{} is the point at infinity", name));
  if (!p->is_on_curve()) return ostrel::fail(fmt::format("{} is not on the curve", name));
  return *p;
}

ostrel::Result<G2Affine> read_g2(std::span<const std::uint8_t> body, std::size_t at,
                                 const char* name) {
  const auto p = g2_from_stored(body.subspan(at).first<kG2StoredSize>());
  if (!p) return ostrel::fail(fmt::format("{}: coordinate not below p", name));
  if (p->is_identity()) return ostrel::fail(fmt::format("{} is the point at infinity", name));
  // The twist curve also has points outside the group of order r, so satisfying the equation is
  // not enough here, unlike for read_g1, whose curve has order r itself.
  if (!p->is_on_curve() || !is_in_g2_subgroup(*p)) {
    return ostrel::fail(fmt::format("{} is not a point of G2", name));
  }
  return *p;
}

ostrel::Status check_length(const Section& s, const char* name, std::uint64_t expected) {
  if (s.body.size() != expected) return std::unexpected(section_length_error(s, name, expected));
  return {};
}

// The name only enriches the refusal message; an unknown protocol yields an empty string and is
// still reported by number.
const char* protocol_name(std::uint32_t protocol) {
  switch (protocol) {
    case 2:
      return " (PLONK)";
    case 10:
      return " (FFLONK)";
    default:
      return "";
  }
}

ostrel::Result<ZkeyHeader> read_header(const std::vector<Section>& sections) {
  const Section& proto = find_section(sections, id_of(ZkeySection::kHeader));
  OSTREL_RETURN_IF_ERROR(check_length(proto, "header", 4));
  const std::uint32_t protocol = load_u32(proto.body, 0);
  // Another protocol lays out section 2 in its own way, so nothing there is read until this number
  // is accepted.
  if (protocol != kGroth16Protocol) {
    return ostrel::fail(
        fmt::format("not a Groth16 key: protocol {}{}", protocol, protocol_name(protocol)));
  }
  const Section& s = find_section(sections, id_of(ZkeySection::kGroth16Header));
  const auto b = s.body;
  // The base field size comes first and needs four bytes. A key for a wider field then fails on
  // that size, before its different header length is noticed.
  if (b.size() < 4)
    return std::unexpected(section_length_error(s, "Groth16 header", kGroth16HeaderSize));
  if (const std::uint32_t n8q = load_u32(b, 0); n8q != 32) {
    return ostrel::fail(fmt::format("base field elements of {} bytes; BN254 needs 32", n8q));
  }
  OSTREL_RETURN_IF_ERROR(check_length(s, "Groth16 header", kGroth16HeaderSize));
  if (load_limbs(b, 4) != FqParams::kModulus) {
    return ostrel::fail("the base field prime is not BN254's p");
  }
  if (const std::uint32_t n8r = load_u32(b, 36); n8r != 32) {
    return ostrel::fail(fmt::format("scalar field elements of {} bytes; BN254 needs 32", n8r));
  }
  if (load_limbs(b, 40) != FrParams::kModulus) {
    return ostrel::fail("the scalar field prime is not BN254's r");
  }
  ZkeyHeader h;
  h.n_vars = load_u32(b, 72);
  h.n_public = load_u32(b, 76);
  h.domain_size = load_u32(b, 80);
  // Besides refusing an empty key, this keeps nVars - nPublic - 1, the number of C points in
  // check_sections, from going below zero. With 1003 variables and 1 public signal it is 1001;
  // with nPublic = nVars - 1 it is 0.
  if (h.n_vars == 0 || h.n_public >= h.n_vars) {
    return ostrel::fail(
        fmt::format("inconsistent header: nVars {} with nPublic {}", h.n_vars, h.n_public));
  }
  // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992.
  // Zero would pass that test, hence the separate comparison.
  if (h.domain_size == 0 || (h.domain_size & (h.domain_size - 1)) != 0) {
    return ostrel::fail(fmt::format("domain size {} is not a power of two", h.domain_size));
  }
  while ((std::uint32_t{1} << h.log_domain) < h.domain_size) ++h.log_domain;
  // The loop above stops at an exact match, 10 for a size of 1024. A 32-bit power of two is at
  // most 2^31, so the shift stays below the width of the type.
  if (h.log_domain > kMaxLogDomain) {
    return ostrel::fail(fmt::format("domain size 2^{} is larger than supported (2^{})",
                                    h.log_domain, kMaxLogDomain));
  }
  // The points follow the counts without padding: alpha_1 at 84, beta_1 at 148, beta_2 at 212,
  // gamma_2 at 340, delta_1 at 468 and delta_2 at 532, ending at 660. The helpers advance this
  // offset as they go, so the order of the calls below is the file layout.
  std::size_t at = 84;
  auto g1 = [&](const char* name) {
    at += kG1StoredSize;
    return read_g1(b, at - kG1StoredSize, name);
  };
  auto g2 = [&](const char* name) {
    at += kG2StoredSize;
    return read_g2(b, at - kG2StoredSize, name);
  };
  OSTREL_ASSIGN_OR_RETURN(h.alpha_1, g1("alpha_1"));
  OSTREL_ASSIGN_OR_RETURN(h.beta_1, g1("beta_1"));
  OSTREL_ASSIGN_OR_RETURN(h.beta_2, g2("beta_2"));
  OSTREL_ASSIGN_OR_RETURN(h.gamma_2, g2("gamma_2"));
  OSTREL_ASSIGN_OR_RETURN(h.delta_1, g1("delta_1"));
  OSTREL_ASSIGN_OR_RETURN(h.delta_2, g2("delta_2"));
  return h;
}

struct CoefficientInfo {
  std::uint32_t count = 0;
  bool sorted = true;
};

// The first rule a coefficient breaks, if any.
enum class CoefficientFault { kNone, kMatrix, kConstraint, kSignal, kValue };

// The order of these tests decides which fault is named when a coefficient breaks several rules.
// describe relies on the same result, so a new rule needs a case in both.
CoefficientFault fault_of(const Coefficient& c, const ZkeyHeader& h) noexcept {
  if (c.matrix > 1) return CoefficientFault::kMatrix;
  if (c.constraint >= h.domain_size) return CoefficientFault::kConstraint;
  if (c.signal >= h.n_vars) return CoefficientFault::kSignal;
  if (!ostrel::bn254::detail::limbs_less(c.value, FrParams::kModulus)) {
    return CoefficientFault::kValue;
  }
  return CoefficientFault::kNone;
}

std::string describe(CoefficientFault fault, const Coefficient& c, std::uint32_t i,
                     const ZkeyHeader& h) {
  switch (fault) {
    case CoefficientFault::kMatrix:
      return fmt::format("coefficient {}: matrix {} (expected 0 or 1)", i, c.matrix);
    case CoefficientFault::kConstraint:
      return fmt::format("coefficient {}: constraint {} outside the domain of size {}", i,
                         c.constraint, h.domain_size);
    case CoefficientFault::kSignal:
      return fmt::format("coefficient {}: signal {} but nVars is {}", i, c.signal, h.n_vars);
    case CoefficientFault::kValue:
      return fmt::format("coefficient {}: value not below r", i);
    case CoefficientFault::kNone:
      break;
  }
  return {};
}

// Checks every coefficient, in chunks on all processors (a real key has
// millions); a fault is reported for the first coefficient that has one.
ostrel::Result<CoefficientInfo> check_coefficients(const Section& s, const ZkeyHeader& h) {
  const auto b = s.body;
  if (b.size() < 4) return std::unexpected(section_length_error(s, "coefficients", 4));
  // The count is only believed once the section length agrees with it. That comes before the
  // vectors are sized from it and before any record is read.
  const std::uint32_t count = load_u32(b, 0);
  OSTREL_RETURN_IF_ERROR(
      check_length(s, "coefficients", 4 + std::uint64_t{count} * kCoefficientSize));
  const auto records = b.subspan(4);
  constexpr std::uint32_t kChunk = 1 << 10;
  // Rounds up, so the last chunk may be short: 3001 coefficients give (3001 + 1023) / 1024 = 3
  // chunks, the last with 953 records.
  const std::uint32_t chunks = (count + kChunk - 1) / kChunk;
  // Valid indices are below count, so count itself stands for "no fault in this chunk".
  std::vector<std::uint32_t> first_fault(chunks, count);
  // Chunks run at the same time and write just their own slot. Bytes keep those writes apart; the
  // packed bits of a vector<bool> would share words between threads.
  std::vector<std::uint8_t> sorted(chunks, 1);
  ostrel::bn254::parallel_for(chunks, 0, [&](std::size_t c, unsigned) {
    const std::uint32_t begin = static_cast<std::uint32_t>(c) * kChunk;
    const std::uint32_t end = std::min(count, begin + kChunk);
    // Looks back at the last record of the chunk before, so that a drop between records 1023 and
    // 1024 is noticed although different threads may handle them. Record 0 has no predecessor and
    // compares with 0.
    std::uint32_t previous = begin == 0 ? 0 : coefficient_at(records, begin - 1).constraint;
    for (std::uint32_t i = begin; i < end; ++i) {
      const Coefficient coefficient = coefficient_at(records, i);
      if (fault_of(coefficient, h) != CoefficientFault::kNone) {
        // The rest of the chunk can be skipped: the first fault decides the message, and the
        // sorted flag goes unused once the key is refused.
        first_fault[c] = i;
        return;
      }
      if (coefficient.constraint < previous) sorted[c] = 0;
      previous = coefficient.constraint;
    }
  });
  // Walking the slots in chunk order yields the lowest faulty index, whichever thread finished
  // first. The fault is worked out again from the record, so the slots need to hold no more than
  // an index.
  for (const std::uint32_t i : first_fault) {
    if (i == count) continue;
    const Coefficient coefficient = coefficient_at(records, i);
    return ostrel::fail(describe(fault_of(coefficient, h), coefficient, i, h));
  }
  CoefficientInfo info;
  info.count = count;
  // Sorted means that constraints never decrease; repeats are fine. An unsorted key is still
  // accepted, and the flag tells the user of the key.
  info.sorted = std::all_of(sorted.begin(), sorted.end(), [](std::uint8_t v) { return v != 0; });
  return info;
}

ostrel::Status check_sections(const std::vector<Section>& sections, const ZkeyHeader& h) {
  // Widened to 64 bits so that the products with the point sizes cannot wrap.
  const std::uint64_t n = h.n_vars;
  struct Expected {
    std::uint32_t id;
    const char* name;
    std::uint64_t length;
  };
  const Expected table[] = {
      {id_of(ZkeySection::kIc), "IC", (std::uint64_t{h.n_public} + 1) * kG1StoredSize},
      {id_of(ZkeySection::kA), "A points", n * kG1StoredSize},
      {id_of(ZkeySection::kB1), "B1 points", n * kG1StoredSize},
      {id_of(ZkeySection::kB2), "B2 points", n * kG2StoredSize},
      {id_of(ZkeySection::kC), "C points", (n - h.n_public - 1) * kG1StoredSize},
      {id_of(ZkeySection::kH), "H points", std::uint64_t{h.domain_size} * kG1StoredSize},
  };
  for (const auto& e : table) {
    OSTREL_RETURN_IF_ERROR(check_length(find_section(sections, e.id), e.name, e.length));
  }
  const Section& contributions = find_section(sections, id_of(ZkeySection::kContributions));
  // The minimum is a 64-byte circuit hash and a 4-byte count, the form encode_contributions writes
  // when there are no contributions.
  if (contributions.body.size() < kMinContributionsSize) {
    return ostrel::fail(fmt::format("section 10 (contributions) has {} bytes, expected at least 68",
                                    contributions.body.size()));
  }
  return {};
}

}  // namespace

ostrel::Result<ZkeyFile> ZkeyFile::open(const std::filesystem::path& path) {
  const std::string context = "invalid proving key " + path.string();
  OSTREL_ASSIGN_OR_RETURN(MappedFile file, MappedFile::open(path));
  OSTREL_ASSIGN_OR_RETURN(const std::vector<Section> sections,
                          read_container(file.bytes(), kZkeyMagic, kZkeyVersion, kSectionIds),
                          context);
  OSTREL_ASSIGN_OR_RETURN(const ZkeyHeader header, read_header(sections), context);
  // The steps build on each other: these lengths come from the header's counts, and the
  // coefficient check needs the header's domain size and nVars as limits.
  OSTREL_RETURN_IF_ERROR(check_sections(sections, header), context);
  OSTREL_ASSIGN_OR_RETURN(
      const CoefficientInfo coefficients,
      check_coefficients(find_section(sections, id_of(ZkeySection::kCoefficients)), header),
      context);
  ZkeyFile key;
  key.header_ = header;
  key.coefficient_count_ = coefficients.count;
  key.coefficients_sorted_ = coefficients.sorted;
  // read_container was given the ids 1 to 10 to accept, so the index stays within the table.
  for (const Section& s : sections) key.sections_[s.id - 1] = s.body;
  // Moving the file passes on the mapping at the same address, so the spans stored above stay
  // valid.
  key.file_ = std::move(file);
  return key;
}

std::span<const std::uint8_t> ZkeyFile::section(ZkeySection id) const noexcept {
  return sections_[id_of(id) - 1];
}

// Skips the count word, leaving whole 44-byte records; open has made sure that the word is there.
std::span<const std::uint8_t> ZkeyFile::coefficients() const noexcept {
  return section(ZkeySection::kCoefficients).subspan(4);
}

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

template <class Point>
void append_point(std::vector<std::uint8_t>& out, const Point& p) {
  const auto b = to_stored(p);
  out.insert(out.end(), b.begin(), b.end());
}

// The element of Fr whose value is R = 2^256 mod r: multiplying a value v by
// it gives an element whose Montgomery form is v·R² mod r, the coefficient
// encoding.
constexpr Fr kMontgomeryR = Fr::from_montgomery(FrParams::kR2);

// Points in storage form, encoded in batches so that the sink sees large writes.
template <std::size_t kSize, class Point>
void write_points(ContainerWriter& out, std::span<const Point> points) {
  constexpr std::size_t kBatch = 256;
  // 256 points take 16 KiB of stack at 64 bytes each and 32 KiB at 128.
  std::array<std::uint8_t, kBatch * kSize> buf;
  for (std::size_t i = 0; i < points.size(); i += kBatch) {
    // The last batch may be partial: 600 points go out as 256, 256 and 88, and the write below
    // covers just the filled part of the buffer.
    const std::size_t n = std::min(kBatch, points.size() - i);
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = to_stored(points[i + k]);
      std::copy(b.begin(), b.end(), buf.begin() + static_cast<std::ptrdiff_t>(k * kSize));
    }
    out.write(std::span<const std::uint8_t>(buf.data(), n * kSize));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_contributions(const Hash64& circuit_hash,
                                               std::span<const Contribution> contributions) {
  std::vector<std::uint8_t> out(circuit_hash.begin(), circuit_hash.end());
  append_u32(out, static_cast<std::uint32_t>(contributions.size()));
  for (const Contribution& c : contributions) {
    append_point(out, c.delta_after);
    append_point(out, c.g1_s);
    append_point(out, c.g1_sx);
    append_point(out, c.g2_spx);
    out.insert(out.end(), c.transcript.begin(), c.transcript.end());
    append_u32(out, 0);  // type: an ordinary contribution (1 is a beacon)
    // The length has to fit the single byte written below, and longer names are cut to 64 bytes.
    const std::size_t name_len = std::min<std::size_t>(c.name.size(), 64);
    if (name_len == 0) {
      // Without a name the parameter length is zero and the record ends here.
      append_u32(out, 0);
      continue;
    }
    // The parameter length counts the tag and length bytes too: a 27-byte name gives 29, followed
    // by 1, 27 and the name.
    append_u32(out, static_cast<std::uint32_t>(2 + name_len));
    out.push_back(1);  // parameter: name
    out.push_back(static_cast<std::uint8_t>(name_len));
    out.insert(out.end(), c.name.begin(), c.name.begin() + static_cast<std::ptrdiff_t>(name_len));
  }
  return out;
}

ZkeyWriter::ZkeyWriter(ByteSink& sink) : out_(sink, kZkeyMagic, kZkeyVersion, kZkeySectionCount) {}

// An id out of sequence is remembered and writing goes on, so callers need to look at just one
// status, that of finish. The flag is never cleared, even if later sections follow in order again.
void ZkeyWriter::begin(ZkeySection id, std::uint64_t length) {
  if (id_of(id) != next_) out_of_order_ = true;
  next_ = id_of(id) + 1;
  out_.begin_section(id_of(id), length);
}

// Writes sections 1 and 2 together. The offsets have to match those in read_header, and the points
// go in the same order as they are read there.
void ZkeyWriter::header(const ZkeyHeader& h) {
  begin(ZkeySection::kHeader, 4);
  out_.write_u32(kGroth16Protocol);
  begin(ZkeySection::kGroth16Header, kGroth16HeaderSize);
  std::array<std::uint8_t, kGroth16HeaderSize> b{};
  store_u32(&b[0], 32);
  store_limbs(&b[4], FqParams::kModulus);
  store_u32(&b[36], 32);
  store_limbs(&b[40], FrParams::kModulus);
  store_u32(&b[72], h.n_vars);
  store_u32(&b[76], h.n_public);
  store_u32(&b[80], h.domain_size);
  std::size_t at = 84;
  auto put = [&](const auto& p) {
    const auto bytes = to_stored(p);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    at += bytes.size();
  };
  put(h.alpha_1);
  put(h.beta_1);
  put(h.beta_2);
  put(h.gamma_2);
  put(h.delta_1);
  put(h.delta_2);
  out_.write(b);
}

void ZkeyWriter::points(ZkeySection id, std::span<const G1Affine> points) {
  begin(id, points.size() * kG1StoredSize);
  write_points<kG1StoredSize>(out_, points);
}

void ZkeyWriter::points(ZkeySection id, std::span<const G2Affine> points) {
  begin(id, points.size() * kG2StoredSize);
  write_points<kG2StoredSize>(out_, points);
}

// The declared length covers exactly count records, so that many calls of coefficient must follow
// before the next section begins.
void ZkeyWriter::begin_coefficients(std::uint32_t count) {
  begin(ZkeySection::kCoefficients, 4 + std::uint64_t{count} * kCoefficientSize);
  out_.write_u32(count);
}

void ZkeyWriter::coefficient(std::uint32_t matrix, std::uint32_t constraint, std::uint32_t signal,
                             const Fr& value) {
  std::uint8_t b[kCoefficientSize];
  store_u32(b, matrix);
  store_u32(b + 4, constraint);
  store_u32(b + 8, signal);
  // A value of 1 is thus stored as R² mod r, not as 1 and not as the plain Montgomery form R.
  store_limbs(b + 12, (value * kMontgomeryR).montgomery());
  out_.write(b);
}

void ZkeyWriter::contributions(std::span<const std::uint8_t> body) {
  begin(ZkeySection::kContributions, body.size());
  out_.write(body);
}

// The order fault is reported first, and in that case the container's own finish is not called.
ostrel::Status ZkeyWriter::finish() {
  if (out_of_order_) return ostrel::fail("zkey sections written out of order");
  return out_.finish();
}

}  // namespace ostrel::formats
