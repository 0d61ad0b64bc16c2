/*
 * Parses an r1cs circuit file into an R1cs, rejecting input that is malformed or meant for another
 * field. A first pass over the bytes indexes the sections by id, so they may come in any order;
 * the header, constraints and wire map are then decoded in that order, because the later two are
 * checked against counts from the header. Constraint terms go into one flat array, with a second
 * array marking where each linear combination starts. Failures come back as error results, and the
 * file-reading entry point adds the path to them.
 */
#include "ostrel/setup/r1cs.hpp"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <optional>
#include <string>

#include "blake2b.hpp"
#include "ostrel/core/fs.hpp"

namespace ostrel_setup {

namespace {

using ostrel::fail;
using ostrel::Result;
using ostrel_bn254::FrParams;

constexpr std::uint32_t kSectionHeader = 1;
constexpr std::uint32_t kSectionConstraints = 2;
constexpr std::uint32_t kSectionWireMap = 3;
constexpr std::uint32_t kSectionCustomGatesList = 4;
constexpr std::uint32_t kSectionCustomGatesUses = 5;
constexpr std::uint32_t kFieldSize = 32;
// n8, prime, five u32 counts and the u64 label count.
constexpr std::uint64_t kHeaderLength = 4 + kFieldSize + 4 * 4 + 8 + 4;

// Assembling the value byte by byte makes it independent of host byte order and of the alignment
// of p, which matters because sections can start at any offset.
std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4))
                                                       << 32;
}

struct Section {
  std::uint64_t offset;  // of the body
  std::uint64_t length;
};

const char* matrix_name(unsigned m) {
  static constexpr const char* kNames[] = {"A", "B", "C"};
  return kNames[m];
}

}  // namespace

Result<R1cs> parse_r1cs(std::span<const std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  if (size < 12) {
    return fail(fmt::format("file too short for the r1cs file header ({} bytes, need 12)", size));
  }
  if (bytes[0] != 'r' || bytes[1] != '1' || bytes[2] != 'c' || bytes[3] != 's') {
    return fail("not an r1cs file (magic is not \"r1cs\")");
  }
  const std::uint32_t version = load_u32(bytes.data() + 4);
  if (version != 1) return fail(fmt::format("unsupported r1cs version {} (expected 1)", version));
  const std::uint32_t n_sections = load_u32(bytes.data() + 8);

  std::map<std::uint32_t, Section> sections;
  // pos never exceeds size, so size - pos below cannot wrap.
  std::uint64_t pos = 12;
  for (std::uint32_t i = 0; i < n_sections; ++i) {
    if (size - pos < 12) {
      return fail(
          fmt::format("file truncated in the header of section {} of {} (offset {}, {} bytes)",
                      i + 1, n_sections, pos, size));
    }
    const std::uint32_t id = load_u32(bytes.data() + pos);
    const std::uint64_t length = load_u64(bytes.data() + pos + 4);
    pos += 12;
    // Compared with the bytes left rather than as pos + length > size, because a length near 2^64
    // would wrap that sum and pass.
    if (length > size - pos) {
      return fail(fmt::format(
          "section {} (length {} at offset {}) runs past the end of the file ({} bytes)", id,
          length, pos, size));
    }
    // emplace leaves an existing entry alone and reports false, which exposes a duplicate id. Ids
    // that nothing below looks up are accepted and ignored.
    if (!sections.emplace(id, Section{pos, length}).second) {
      return fail(fmt::format("section {} appears more than once", id));
    }
    pos += length;
  }
  if (pos != size) {
    return fail(fmt::format("{} bytes after the last of the {} sections", size - pos, n_sections));
  }
  if (sections.contains(kSectionCustomGatesList) || sections.contains(kSectionCustomGatesUses)) {
    return fail("the circuit uses custom gates (sections 4 and 5), which Groth16 cannot prove");
  }
  const auto need = [&](std::uint32_t id, const char* name) -> Result<Section> {
    const auto it = sections.find(id);
    if (it == sections.end()) return fail(fmt::format("missing {} section ({})", name, id));
    return it->second;
  };

  // Header.
  const auto header = need(kSectionHeader, "header");
  if (!header) return std::unexpected(header.error());
  const std::uint8_t* h = bytes.data() + header->offset;
  // The length is checked in two steps: four bytes are enough to read the field size, so a file
  // for another field size gets that specific message before the exact length is demanded.
  if (header->length < 4) {
    return fail(
        fmt::format("header section has {} bytes, too short for the field size", header->length));
  }
  const std::uint32_t n8 = load_u32(h);
  if (n8 != kFieldSize) {
    return fail(fmt::format(
        "field element size is {} bytes; only the BN254 scalar field (32 bytes) is supported", n8));
  }
  if (header->length != kHeaderLength) {
    return fail(
        fmt::format("header section has {} bytes, expected {}", header->length, kHeaderLength));
  }
  ostrel_bn254::Limbs prime{};
  for (unsigned i = 0; i < 4; ++i) prime[i] = load_u64(h + 4 + 8 * i);
  if (prime != FrParams::kModulus) {
    return fail(
        "the prime is not the BN254 scalar field's (the circuit was compiled for another "
        "curve)");
  }
  R1cs r1cs;
  const std::uint8_t* counts = h + 4 + kFieldSize;
  r1cs.n_wires = load_u32(counts);
  r1cs.n_pub_out = load_u32(counts + 4);
  r1cs.n_pub_in = load_u32(counts + 8);
  r1cs.n_prv_in = load_u32(counts + 12);
  // The 64-bit label count sits between the 32-bit counts, so the constraint count follows at
  // offset 24 rather than 20.
  r1cs.n_labels = load_u64(counts + 16);
  r1cs.n_constraints = load_u32(counts + 24);
  // Starting from 1ull makes the sum 64-bit; in 32 bits, large counts could wrap to a small number
  // and pass the check.
  const std::uint64_t named = 1ull + r1cs.n_pub_out + r1cs.n_pub_in + r1cs.n_prv_in;
  if (r1cs.n_wires < named) {
    return fail(fmt::format(
        "{} wires cannot hold the constant 1, {} public outputs, {} public inputs and {} private "
        "inputs",
        r1cs.n_wires, r1cs.n_pub_out, r1cs.n_pub_in, r1cs.n_prv_in));
  }

  // Constraints.
  const auto constraints = need(kSectionConstraints, "constraints");
  if (!constraints) return std::unexpected(constraints.error());
  const std::uint8_t* c = bytes.data() + constraints->offset;
  const std::uint64_t c_len = constraints->length;
  constexpr std::uint64_t kTermSize = 4 + kFieldSize;
  // Every linear combination takes at least its 4-byte count: refuse a
  // constraint count the section cannot hold before reserving memory for it.
  if (c_len / 12 < r1cs.n_constraints) {
    return fail(fmt::format("constraints section ({} bytes) is too short for {} constraints", c_len,
                            r1cs.n_constraints));
  }
  // Three starts per constraint plus a closing one: combination m of constraint k covers terms_
  // from lc_start_[3k + m] up to lc_start_[3k + m + 1]. Two constraints therefore give 7 entries.
  r1cs.lc_start_.reserve(3ull * r1cs.n_constraints + 1);
  // Each constraint spends 12 bytes on its three term counts and the rest is terms. One constraint
  // in 84 bytes leaves 72, room for 2 terms of 36 bytes. The check above keeps the subtraction
  // from going negative.
  r1cs.terms_.reserve((c_len - 12ull * r1cs.n_constraints) / kTermSize);
  std::uint64_t cp = 0;
  for (std::uint32_t k = 0; k < r1cs.n_constraints; ++k) {
    for (unsigned m = 0; m < 3; ++m) {
      r1cs.lc_start_.push_back(r1cs.terms_.size());
      if (c_len - cp < 4) {
        return fail(fmt::format("constraints section ends inside constraint {} ({} term count)", k,
                                matrix_name(m)));
      }
      const std::uint32_t n_terms = load_u32(c + cp);
      cp += 4;
      // Dividing the bytes left avoids multiplying an untested count. This one check covers the
      // whole combination, so the reads in the term loop need no bounds test of their own.
      if ((c_len - cp) / kTermSize < n_terms) {
        return fail(fmt::format(
            "constraints section ends inside constraint {} ({} has {} terms, {} bytes left)", k,
            matrix_name(m), n_terms, c_len - cp));
      }
      for (std::uint32_t t = 0; t < n_terms; ++t) {
        const std::uint32_t wire = load_u32(c + cp);
        // Every stored wire index is below n_wires, so later code can index per-wire arrays with
        // it.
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
  // Closes the last combination, so its end is found like the others; with no constraints this is
  // the single entry 0.
  r1cs.lc_start_.push_back(r1cs.terms_.size());
  if (cp != c_len) {
    return fail(fmt::format(
        "constraints section has {} bytes after constraint {}", c_len - cp,
        r1cs.n_constraints == 0 ? std::string("header") : std::to_string(r1cs.n_constraints - 1)));
  }

  // Wire-to-label map.
  const auto map = need(kSectionWireMap, "wire-to-label map");
  if (!map) return std::unexpected(map.error());
  // The exact match also ties n_wires to bytes really present, so the resize below cannot be
  // driven by an inflated count.
  if (map->length != 8ull * r1cs.n_wires) {
    return fail(fmt::format("wire-to-label map has {} bytes, expected {} (8 per wire)", map->length,
                            8ull * r1cs.n_wires));
  }
  r1cs.wire_labels.resize(r1cs.n_wires);
  for (std::uint32_t w = 0; w < r1cs.n_wires; ++w) {
    const std::uint64_t label = load_u64(bytes.data() + map->offset + 8ull * w);
    if (label >= r1cs.n_labels) {
      return fail(fmt::format("wire {} maps to label {}, but there are only {} labels", w, label,
                              r1cs.n_labels));
    }
    r1cs.wire_labels[w] = label;
  }

  // The digest covers the header body followed by the constraints body, without section ids or
  // lengths. It therefore does not depend on the order of sections in the file, and two files that
  // differ only in their wire map share a digest.
  detail::Blake2b512 hasher;
  hasher.update(bytes.subspan(header->offset, header->length));
  hasher.update(bytes.subspan(constraints->offset, constraints->length));
  r1cs.digest = hasher.finish();
  return r1cs;
}

// Reading and parsing both sit inside the try block because the vectors and strings they build can
// throw; callers get an error result with the path as context instead.
Result<R1cs> read_r1cs_file(const std::filesystem::path& path) {
  const std::string context = "failed to read r1cs file: " + path.string();
  try {
    auto text = ostrel::fs::read_file(path);
    if (!text) return fail(context, text.error());
    auto r1cs =
        parse_r1cs(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    if (!r1cs) return fail(context, r1cs.error());
    return r1cs;
  } catch (const std::bad_alloc&) {
    // This handler has to come before the general one, since std::bad_alloc derives from
    // std::exception.
    return fail(context, ostrel::Error("out of memory"));
  } catch (const std::exception& e) {
    return fail(context, ostrel::Error(e.what()));
  }
}

}  // namespace ostrel_setup
