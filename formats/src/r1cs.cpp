/*
 * Parses a circuit's constraint file into an R1cs and refuses the input at the first rule it
 * breaks. The container walk splits the bytes into sections, the header supplies the counts, and
 * those counts then bound the constraints and the wire-to-label map, so the sections are handled
 * in that order. The terms of all linear combinations go into one flat array, with lc_start_
 * marking where each combination begins. read_r1cs_file loads a file, parses it and adds the path
 * to the errors.
 */
#include "ostrel/formats/r1cs.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "ostrel/core/fs.hpp"
#include "ostrel/formats/blake2b.hpp"
#include "ostrel/formats/container.hpp"

namespace ostrel::formats {

namespace {

using ostrel::fail;
using ostrel::Result;
using ostrel::bn254::FrParams;

constexpr std::uint32_t id_of(R1csSection s) {
  return static_cast<std::uint32_t>(s);
}

constexpr std::uint32_t kFieldSize = 32;
// n8, prime, five u32 counts and the u64 label count.
constexpr std::uint64_t kHeaderLength = 4 + kFieldSize + 4 * 4 + 8 + 4;

// There is no bounds check: m must be 0, 1 or 2, which the matrix loop in parse_r1cs guarantees.
const char* matrix_name(unsigned m) {
  static constexpr const char* kNames[] = {"A", "B", "C"};
  return kNames[m];
}

}  // namespace

Result<R1cs> parse_r1cs(std::span<const std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  auto walked = walk_container(bytes, {kR1csMagic, kR1csVersion, {}});
  if (!walked) {
    const ContainerFault& f = walked.error();
    using Kind = ContainerFault::Kind;
    switch (f.kind) {
      case Kind::kShortFile:
        return fail(
            fmt::format("file too short for the r1cs file header ({} bytes, need 12)", size));
      case Kind::kWrongMagic:
        return fail("not an r1cs file (magic is not \"r1cs\")");
      case Kind::kWrongVersion:
        return fail(fmt::format("unsupported r1cs version {} (expected 1)", f.version));
      case Kind::kCutSectionHeader:
        return fail(
            fmt::format("file truncated in the header of section {} of {} (offset {}, {} bytes)",
                        f.index, f.count, f.offset, size));
      case Kind::kSectionOverrun:
        return fail(fmt::format(
            "section {} (length {} at offset {}) runs past the end of the file ({} bytes)", f.id,
            f.length, f.offset, size));
      case Kind::kDuplicateSection:
        return fail(fmt::format("section {} appears more than once", f.id));
      case Kind::kWrongCount:  // not asked for: any ids are allowed
      case Kind::kUnexpectedSection:
      case Kind::kTrailingBytes:
        break;
    }
    return fail(fmt::format("{} bytes after the last of the {} sections", f.remaining, f.count));
  }
  const std::vector<Section>& sections = *walked;
  // Tested before the required sections are looked up, so that a circuit with custom gates is
  // refused for that reason and not for some later one.
  if (find_optional_section(sections, id_of(R1csSection::kCustomGatesList)) != nullptr ||
      find_optional_section(sections, id_of(R1csSection::kCustomGatesUses)) != nullptr) {
    return fail("the circuit uses custom gates (sections 4 and 5), which Groth16 cannot prove");
  }
  const auto need = [&](R1csSection id, const char* name) -> Result<Section> {
    const Section* s = find_optional_section(sections, id_of(id));
    if (s == nullptr) return fail(fmt::format("missing {} section ({})", name, id_of(id)));
    return *s;
  };

  // Header.
  OSTREL_ASSIGN_OR_RETURN(const Section header, need(R1csSection::kHeader, "header"));
  // Four bytes are enough to read the field size. It is judged before the full length, because a
  // header for another field size also has another length, and the field is the more useful thing
  // to report.
  if (header.body.size() < 4) {
    return fail(fmt::format("header section has {} bytes, too short for the field size",
                            header.body.size()));
  }
  const std::uint32_t n8 = load_u32(header.body, 0);
  if (n8 != kFieldSize) {
    return fail(fmt::format(
        "field element size is {} bytes; only the BN254 scalar field (32 bytes) is supported", n8));
  }
  if (header.body.size() != kHeaderLength) {
    return fail(
        fmt::format("header section has {} bytes, expected {}", header.body.size(), kHeaderLength));
  }
  if (load_limbs(header.body, 4) != FrParams::kModulus) {
    return fail(
        "the prime is not the BN254 scalar field's (the circuit was compiled for another "
        "curve)");
  }
  R1cs r1cs;
  // The counts start at offset 36, after the size word and the prime. The label count at 52 takes
  // eight bytes, which puts the constraint count at 60 and the end of the header at 64.
  constexpr std::size_t counts = 4 + kFieldSize;
  r1cs.n_wires = load_u32(header.body, counts);
  r1cs.n_pub_out = load_u32(header.body, counts + 4);
  r1cs.n_pub_in = load_u32(header.body, counts + 8);
  r1cs.n_prv_in = load_u32(header.body, counts + 12);
  r1cs.n_labels = load_u64(header.body, counts + 16);
  r1cs.n_constraints = load_u32(header.body, counts + 24);
  // The 64-bit 1 makes the whole sum 64 bits wide, so three large 32-bit counts cannot wrap and
  // slip under n_wires. One output, no public input and two private inputs need at least 4 wires.
  const std::uint64_t named = 1ull + r1cs.n_pub_out + r1cs.n_pub_in + r1cs.n_prv_in;
  if (r1cs.n_wires < named) {
    return fail(fmt::format(
        "{} wires cannot hold the constant 1, {} public outputs, {} public inputs and {} private "
        "inputs",
        r1cs.n_wires, r1cs.n_pub_out, r1cs.n_pub_in, r1cs.n_prv_in));
  }

  // Constraints.
  OSTREL_ASSIGN_OR_RETURN(const Section constraints,
                          need(R1csSection::kConstraints, "constraints"));
  const std::uint8_t* c = constraints.body.data();
  const std::uint64_t c_len = constraints.body.size();
  constexpr std::uint64_t kTermSize = 4 + kFieldSize;
  // Every linear combination takes at least its 4-byte count: refuse a
  // constraint count the section cannot hold before reserving memory for it.
  if (c_len / 12 < r1cs.n_constraints) {
    return fail(fmt::format("constraints section ({} bytes) is too short for {} constraints", c_len,
                            r1cs.n_constraints));
  }
  // Three starts per constraint plus a closing one: the combination of constraint k and matrix m
  // runs from entry 3k + m up to the entry after it.
  r1cs.lc_start_.reserve(3ull * r1cs.n_constraints + 1);
  // The test above keeps this subtraction from wrapping. Two constraints with five terms in all
  // take 24 + 180 = 204 bytes, and (204 - 24) / 36 gives 5.
  r1cs.terms_.reserve((c_len - 12ull * r1cs.n_constraints) / kTermSize);
  std::uint64_t cp = 0;
  for (std::uint32_t k = 0; k < r1cs.n_constraints; ++k) {
    for (unsigned m = 0; m < 3; ++m) {
      r1cs.lc_start_.push_back(r1cs.terms_.size());
      // cp never passes c_len, because each advance follows a check of the bytes left, so the
      // difference cannot wrap.
      if (c_len - cp < 4) {
        return fail(fmt::format("constraints section ends inside constraint {} ({} term count)", k,
                                matrix_name(m)));
      }
      const std::uint32_t n_terms = load_u32(constraints.body, cp);
      cp += 4;
      // One check covers the whole run of terms, so the loop below reads without further length
      // tests. With 100 bytes left there is room for 2 terms of 36 bytes, and a count of 3 is
      // refused.
      if ((c_len - cp) / kTermSize < n_terms) {
        return fail(fmt::format(
            "constraints section ends inside constraint {} ({} has {} terms, {} bytes left)", k,
            matrix_name(m), n_terms, c_len - cp));
      }
      for (std::uint32_t t = 0; t < n_terms; ++t) {
        const std::uint32_t wire = load_u32(constraints.body, cp);
        if (wire >= r1cs.n_wires) {
          return fail(fmt::format("constraint {}, {} term {}: wire {} out of range ({} wires)", k,
                                  matrix_name(m), t, wire, r1cs.n_wires));
        }
        const auto coeff =
            Fr::from_bytes_le(std::span<const std::uint8_t, 32>(c + cp + 4, kFieldSize));
        if (!coeff) {
          return fail(fmt::format("constraint {}, {} term {}: coefficient is not below the prime",
                                  k, matrix_name(m), t));
        }
        r1cs.terms_.push_back(R1csTerm{wire, *coeff});
        cp += kTermSize;
      }
    }
  }
  // The closing entry gives the last combination an end, and is the sole entry when there are no
  // constraints.
  r1cs.lc_start_.push_back(r1cs.terms_.size());
  if (cp != c_len) {
    return fail(fmt::format(
        "constraints section has {} bytes after constraint {}", c_len - cp,
        r1cs.n_constraints == 0 ? std::string("header") : std::to_string(r1cs.n_constraints - 1)));
  }

  // Wire-to-label map.
  OSTREL_ASSIGN_OR_RETURN(const Section map, need(R1csSection::kWireMap, "wire-to-label map"));
  // The exact length keeps the reads below inside the section, and ties the resize to bytes that
  // are really there.
  if (map.body.size() != 8ull * r1cs.n_wires) {
    return fail(fmt::format("wire-to-label map has {} bytes, expected {} (8 per wire)",
                            map.body.size(), 8ull * r1cs.n_wires));
  }
  r1cs.wire_labels.resize(r1cs.n_wires);
  for (std::uint32_t w = 0; w < r1cs.n_wires; ++w) {
    const std::uint64_t label = load_u64(map.body, 8ull * w);
    if (label >= r1cs.n_labels) {
      return fail(fmt::format("wire {} maps to label {}, but there are only {} labels", w, label,
                              r1cs.n_labels));
    }
    r1cs.wire_labels[w] = label;
  }

  // The digest covers the header and constraint bodies but not the label map, so two files that
  // differ only in that map share a digest.
  Blake2b512 hasher;
  hasher.update(header.body);
  hasher.update(constraints.body);
  r1cs.digest = hasher.finish();
  return r1cs;
}

Result<R1cs> read_r1cs_file(const std::filesystem::path& path) {
  const std::string context = "failed to read r1cs file: " + path.string();
  try {
    OSTREL_ASSIGN_OR_RETURN(const std::string text, ostrel::core::read_file(path), context);
    // The parser works on a view of text, which dies with this scope; the terms, starts and labels
    // are copied into the result's own vectors.
    OSTREL_ASSIGN_OR_RETURN(
        R1cs r1cs,
        parse_r1cs(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
        context);
    return r1cs;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come first to give this
    // message.
    return fail(context, ostrel::Error("out of memory"));
  } catch (const std::exception& e) {
    return fail(context, ostrel::Error(e.what()));
  }
}

}  // namespace ostrel::formats
