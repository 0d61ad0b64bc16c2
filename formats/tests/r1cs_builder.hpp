/*
 * Turns an editable description of a small constraint system into r1cs bytes. A test changes
 * fields of R1csFile and calls bytes(), which builds each section body from the current fields and
 * puts an id and a length before it. Section lengths and counts come from the data, while wires,
 * labels and n8 are written as set, so they can be made to disagree with the rest.
 */
#pragma once
// An r1cs file assembled byte by byte, for tests: header fields, constraints,
// the label map and the order of the sections, each open to change.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "ostrel/bn254/field.hpp"

namespace ostrel::setup::testkit {

using ostrel::bn254::FrParams;
using ostrel::bn254::Limbs;

using Bytes = std::vector<std::uint8_t>;

// Shifting puts the lowest byte first on any host: 258 becomes 2, 1, 0, 0.
inline void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_limbs(Bytes& out, const Limbs& v) {
  for (std::uint64_t limb : v) put_u64(out, limb);
}

struct Term {
  std::uint32_t wire;
  Limbs coeff;
};
using Lc = std::vector<Term>;

// An r1cs file: header fields, constraints, label map and section order.
struct R1csFile {
  // Changes only the announced size; put_limbs writes 32 bytes whatever this says.
  std::uint32_t n8 = 32;
  Limbs prime = FrParams::kModulus;
  std::uint32_t wires = 6;
  std::uint32_t outputs = 1;
  std::uint32_t public_inputs = 1;
  std::uint32_t private_inputs = 2;
  std::uint64_t labels = 8;
  // The three entries are A, B and C of A·B = C, and wire 0 stands for the constant 1. A
  // coefficient of −1 is stored as the prime minus 1.
  std::vector<std::array<Lc, 3>> constraints = {
      // x·y = w4, w4·w4 + w2 = out, 1·(w2 + 3·w3) = w5
      {Lc{{2, {1, 0, 0, 0}}}, Lc{{3, {1, 0, 0, 0}}}, Lc{{4, {1, 0, 0, 0}}}},
      {Lc{{4, {1, 0, 0, 0}}}, Lc{{4, {1, 0, 0, 0}}},
       Lc{{1, {1, 0, 0, 0}},
          {2,
           {FrParams::kModulus[0] - 1, FrParams::kModulus[1], FrParams::kModulus[2],
            FrParams::kModulus[3]}}}},
      {Lc{{0, {1, 0, 0, 0}}}, Lc{{2, {1, 0, 0, 0}}, {3, {3, 0, 0, 0}}}, Lc{{5, {1, 0, 0, 0}}}},
  };
  // Entry i is the label of wire i, and has to be below `labels`.
  std::vector<std::uint64_t> map = {0, 1, 2, 3, 5, 7};
  std::vector<std::uint32_t> order = {2, 1, 3};  // circom writes the constraints first
  std::vector<std::pair<std::uint32_t, Bytes>> extra_sections;

  Bytes header_body() const {
    Bytes b;
    put_u32(b, n8);
    put_limbs(b, prime);
    put_u32(b, wires);
    put_u32(b, outputs);
    put_u32(b, public_inputs);
    put_u32(b, private_inputs);
    put_u64(b, labels);
    put_u32(b, static_cast<std::uint32_t>(constraints.size()));
    return b;
  }
  Bytes constraints_body() const {
    Bytes b;
    for (const auto& c : constraints) {
      for (const Lc& lc : c) {
        put_u32(b, static_cast<std::uint32_t>(lc.size()));
        for (const Term& t : lc) {
          put_u32(b, t.wire);
          put_limbs(b, t.coeff);
        }
      }
    }
    return b;
  }
  Bytes map_body() const {
    Bytes b;
    for (std::uint64_t l : map) put_u64(b, l);
    return b;
  }
  Bytes bytes() const {
    Bytes out = {'r', '1', 'c', 's'};
    put_u32(out, 1);
    put_u32(out, static_cast<std::uint32_t>(order.size() + extra_sections.size()));
    const auto section = [&](std::uint32_t id, const Bytes& body) {
      put_u32(out, id);
      put_u64(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    };
    for (std::uint32_t id : order) {
      // An id other than 1 or 2 gets the label map as its body.
      section(id, id == 1 ? header_body() : id == 2 ? constraints_body() : map_body());
    }
    for (const auto& [id, body] : extra_sections) section(id, body);
    return out;
  }
};

}  // namespace ostrel::setup::testkit
