/*
 * Opens a Groth16 proving key in the zkey container format and hands out views of its sections.
 * ZkeyFile::open maps the file, has read_container split it, then reads the header, compares
 * section lengths and walks the coefficient records. The header comes first because its counts set
 * the expected lengths and bound the indices in the records. The first failure ends the opening,
 * and failures found after mapping carry the path in their message. The accessors return spans
 * into the mapped file, which the ZkeyFile holds.
 */
#include "ostrel/prover/zkey.hpp"

#include <fmt/format.h>

#include <array>

#include "container.hpp"
#include "ostrel/bn254/msm.hpp"

namespace ostrel_prover {
namespace {

using detail::read_limbs;
using detail::read_u32;
using detail::Section;
using namespace ostrel_bn254;

constexpr std::array<std::uint32_t, 10> kSectionIds = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// The sum is 660 bytes: 84 for the two field descriptions and the three counts, then 576 for three
// G1 and three G2 points.
constexpr std::size_t kGroth16HeaderSize = 4 + 32 + 4 + 32 + 4 * 3 + 3 * 64 + 3 * 128;
constexpr std::uint32_t kMaxLogDomain = 27;

// The caller must have checked that a whole point lies at this offset, since slicing a span past
// its end is undefined; read_header does so with its length check. For G1 the curve equation is
// enough, because BN254's G1 has cofactor 1.
ostrel::Result<G1Affine> read_g1(std::span<const std::uint8_t> body, std::size_t at,
                                 const char* name) {
  const auto p = g1_from_stored(body.subspan(at).first<kG1StoredSize>());
  if (!p) return ostrel::fail(fmt::format("{}: coordinate not below p", name));
  if (p->is_identity()) return ostrel::fail(fmt::format("{} is the point at infinity", name));
  if (!p->is_on_curve()) return ostrel::fail(fmt::format("{} is not on the curve", name));
  return *p;
}

// Unlike G1, the curve that holds G2 also has points outside the subgroup of order r, so the curve
// equation alone does not settle membership.
ostrel::Result<G2Affine> read_g2(std::span<const std::uint8_t> body, std::size_t at,
                                 const char* name) {
  const auto p = g2_from_stored(body.subspan(at).first<kG2StoredSize>());
  if (!p) return ostrel::fail(fmt::format("{}: coordinate not below p", name));
  if (p->is_identity()) return ostrel::fail(fmt::format("{} is the point at infinity", name));
  if (!p->is_on_curve() || !is_in_g2_subgroup(*p)) {
    return ostrel::fail(fmt::format("{} is not a point of G2", name));
  }
  return *p;
}

ostrel::Status check_length(const Section& s, const char* name, std::uint64_t expected) {
  if (s.body.size() != expected)
    return std::unexpected(detail::section_length_error(s, name, expected));
  return {};
}

// Returns a suffix with its own leading space, so an unknown number adds nothing: 7 prints as
// "protocol 7" and 2 as "protocol 2 (PLONK)".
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
  const Section& proto = detail::find_section(sections, 1);
  if (auto ok = check_length(proto, "header", 4); !ok) return std::unexpected(ok.error());
  const std::uint32_t protocol = read_u32(proto.body, 0);
  if (protocol != 1) {
    return ostrel::fail(
        fmt::format("not a Groth16 key: protocol {}{}", protocol, protocol_name(protocol)));
  }
  const Section& s = detail::find_section(sections, 2);
  const auto b = s.body;
  // The element size needs only four bytes. Testing it before the full length lets a key over a
  // wider field be refused for its field and not for its length.
  if (b.size() < 4)
    return std::unexpected(detail::section_length_error(s, "Groth16 header", kGroth16HeaderSize));
  if (const std::uint32_t n8q = read_u32(b, 0); n8q != 32) {
    return ostrel::fail(fmt::format("base field elements of {} bytes; BN254 needs 32", n8q));
  }
  if (auto ok = check_length(s, "Groth16 header", kGroth16HeaderSize); !ok) {
    return std::unexpected(ok.error());
  }
  if (read_limbs(b, 4) != FqParams::kModulus) {
    return ostrel::fail("the base field prime is not BN254's p");
  }
  if (const std::uint32_t n8r = read_u32(b, 36); n8r != 32) {
    return ostrel::fail(fmt::format("scalar field elements of {} bytes; BN254 needs 32", n8r));
  }
  if (read_limbs(b, 40) != FrParams::kModulus) {
    return ostrel::fail("the scalar field prime is not BN254's r");
  }
  ZkeyHeader h;
  h.n_vars = read_u32(b, 72);
  h.n_public = read_u32(b, 76);
  h.domain_size = read_u32(b, 80);
  // n_public must stay below n_vars, because check_sections computes n_vars - n_public - 1 in
  // unsigned arithmetic, which would otherwise wrap.
  if (h.n_vars == 0 || h.n_public >= h.n_vars) {
    return ostrel::fail(
        fmt::format("inconsistent header: nVars {} with nPublic {}", h.n_vars, h.n_public));
  }
  // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8. The test must precede the
  // loop below, where a size above 2^31 would push the shift count to 32, which is undefined.
  if (h.domain_size == 0 || (h.domain_size & (h.domain_size - 1)) != 0) {
    return ostrel::fail(fmt::format("domain size {} is not a power of two", h.domain_size));
  }
  while ((std::uint32_t{1} << h.log_domain) < h.domain_size) ++h.log_domain;
  if (h.log_domain > kMaxLogDomain) {
    return ostrel::fail(fmt::format("domain size 2^{} is larger than supported (2^{})",
                                    h.log_domain, kMaxLogDomain));
  }
  // Both lambdas advance this offset, so the calls must follow the file's order: alpha_1 at 84,
  // beta_1 at 148, beta_2 at 212, gamma_2 at 340, delta_1 at 468 and delta_2 at 532, ending at
  // 660.
  std::size_t at = 84;
  auto g1 = [&](G1Affine& out, const char* name) -> ostrel::Status {
    auto p = read_g1(b, at, name);
    at += kG1StoredSize;
    if (!p) return std::unexpected(p.error());
    out = *p;
    return {};
  };
  auto g2 = [&](G2Affine& out, const char* name) -> ostrel::Status {
    auto p = read_g2(b, at, name);
    at += kG2StoredSize;
    if (!p) return std::unexpected(p.error());
    out = *p;
    return {};
  };
  ostrel::Status ok;
  if (ok = g1(h.alpha_1, "alpha_1"); !ok) return std::unexpected(ok.error());
  if (ok = g1(h.beta_1, "beta_1"); !ok) return std::unexpected(ok.error());
  if (ok = g2(h.beta_2, "beta_2"); !ok) return std::unexpected(ok.error());
  if (ok = g2(h.gamma_2, "gamma_2"); !ok) return std::unexpected(ok.error());
  if (ok = g1(h.delta_1, "delta_1"); !ok) return std::unexpected(ok.error());
  if (ok = g2(h.delta_2, "delta_2"); !ok) return std::unexpected(ok.error());
  return h;
}

struct CoefficientInfo {
  std::uint32_t count = 0;
  // Stays true while constraint indices do not decrease: 0, 0, 2 is sorted and 0, 2, 1 is not.
  bool sorted = true;
};

ostrel::Result<CoefficientInfo> check_coefficients(const Section& s, const ZkeyHeader& h) {
  const auto b = s.body;
  if (b.size() < 4) return std::unexpected(detail::section_length_error(s, "coefficients", 4));
  const std::uint32_t count = read_u32(b, 0);
  // The product is taken in 64 bits: 100000000 records of 44 bytes need 4400000004 bytes with the
  // count, which would wrap in 32 bits.
  if (auto ok = check_length(s, "coefficients", 4 + std::uint64_t{count} * kCoefficientSize); !ok) {
    return std::unexpected(ok.error());
  }
  CoefficientInfo info;
  info.count = count;
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 4 + std::size_t{i} * kCoefficientSize;
    const std::uint32_t matrix = read_u32(b, at);
    const std::uint32_t constraint = read_u32(b, at + 4);
    const std::uint32_t signal = read_u32(b, at + 8);
    if (matrix > 1) {
      return ostrel::fail(fmt::format("coefficient {}: matrix {} (expected 0 or 1)", i, matrix));
    }
    if (constraint >= h.domain_size) {
      return ostrel::fail(fmt::format("coefficient {}: constraint {} outside the domain of size {}",
                                      i, constraint, h.domain_size));
    }
    if (signal >= h.n_vars) {
      return ostrel::fail(
          fmt::format("coefficient {}: signal {} but nVars is {}", i, signal, h.n_vars));
    }
    // The stored number must be reduced, so r itself is refused too.
    if (!ostrel_bn254::detail::limbs_less(read_limbs(b, at + 12), FrParams::kModulus)) {
      return ostrel::fail(fmt::format("coefficient {}: value not below r", i));
    }
    // Disorder is recorded and not refused, because records may come in any constraint order.
    if (constraint < previous) info.sorted = false;
    previous = constraint;
  }
  return info;
}

// Compares lengths only. IC and C split the signals: with 1003 variables and one public signal, IC
// holds 2 points and C holds 1001.
ostrel::Status check_sections(const std::vector<Section>& sections, const ZkeyHeader& h) {
  const std::uint64_t n = h.n_vars;
  struct Expected {
    std::uint32_t id;
    const char* name;
    std::uint64_t length;
  };
  const Expected table[] = {
      {3, "IC", (std::uint64_t{h.n_public} + 1) * kG1StoredSize},
      {5, "A points", n * kG1StoredSize},
      {6, "B1 points", n * kG1StoredSize},
      {7, "B2 points", n * kG2StoredSize},
      {8, "C points", (n - h.n_public - 1) * kG1StoredSize},
      {9, "H points", std::uint64_t{h.domain_size} * kG1StoredSize},
  };
  for (const auto& e : table) {
    if (auto ok = check_length(detail::find_section(sections, e.id), e.name, e.length); !ok) {
      return ok;
    }
  }
  const Section& contributions = detail::find_section(sections, 10);
  if (contributions.body.size() < 68) {
    return ostrel::fail(fmt::format("section 10 (contributions) has {} bytes, expected at least 68",
                                    contributions.body.size()));
  }
  return {};
}

}  // namespace

ostrel::Result<ZkeyFile> ZkeyFile::open(const std::filesystem::path& path) {
  const std::string context = "invalid proving key " + path.string();
  auto file = MappedFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto sections = detail::read_container(file->bytes(), "zkey", 1, kSectionIds);
  if (!sections) return std::unexpected(sections.error().context(context));
  auto header = read_header(*sections);
  if (!header) return std::unexpected(header.error().context(context));
  if (auto ok = check_sections(*sections, *header); !ok) {
    return std::unexpected(ok.error().context(context));
  }
  auto coefficients = check_coefficients(detail::find_section(*sections, 4), *header);
  if (!coefficients) return std::unexpected(coefficients.error().context(context));
  ZkeyFile key;
  key.header_ = *header;
  key.coefficient_count_ = coefficients->count;
  key.coefficients_sorted_ = coefficients->sorted;
  // Ids 1 to 10 land in slots 0 to 9. The spans point into the mapping, so moving the MappedFile
  // into the key must leave the mapped address unchanged.
  for (const Section& s : *sections) key.sections_[s.id - 1] = s.body;
  key.file_ = std::move(*file);
  return key;
}

std::span<const std::uint8_t> ZkeyFile::section(ZkeySection id) const noexcept {
  return sections_[static_cast<std::uint32_t>(id) - 1];
}

// Skips the record count, which open has stored separately, so the span begins at the first
// record.
std::span<const std::uint8_t> ZkeyFile::coefficients() const noexcept {
  return section(ZkeySection::kCoefficients).subspan(4);
}

}  // namespace ostrel_prover
