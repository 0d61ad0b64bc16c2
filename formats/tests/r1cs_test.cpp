// The r1cs reader on files assembled here byte by byte: a valid file in the
// section order circom writes, and one fault per case, each refused with a
// message naming it. Files compiled by circom are read in setup_test.cpp and
// checked there against snarkjs's own export.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/formats/r1cs.hpp"
#include "r1cs_builder.hpp"

namespace {

using ostrel::bn254::FrParams;
using ostrel::bn254::Limbs;
using ostrel::formats::Matrix;
using ostrel::formats::parse_r1cs;

using namespace ostrel::setup::testkit;

// An accepted file yields a text that matches none of the expected messages, so a fault that goes
// unnoticed fails its case and says why.
std::string parse_error(const Bytes& bytes) {
  const auto r = parse_r1cs(bytes);
  return r ? std::string("(accepted)") : r.error().message();
}

TEST(SetupR1cs, ReadsEveryFieldOfAValidFile) {
  const R1csFile file;
  const auto r1cs = parse_r1cs(file.bytes());
  ASSERT_TRUE(r1cs) << r1cs.error().message();
  EXPECT_EQ(r1cs->n_wires, 6u);
  EXPECT_EQ(r1cs->n_pub_out, 1u);
  EXPECT_EQ(r1cs->n_pub_in, 1u);
  EXPECT_EQ(r1cs->n_prv_in, 2u);
  EXPECT_EQ(r1cs->n_public(), 2u);
  EXPECT_EQ(r1cs->n_labels, 8u);
  EXPECT_EQ(r1cs->n_constraints, 3u);
  // 3 + 4 + 4 terms over the three constraints, with A, B and C counted together.
  EXPECT_EQ(r1cs->term_count(), 11u);
  EXPECT_EQ(r1cs->wire_labels, (std::vector<std::uint64_t>{0, 1, 2, 3, 5, 7}));
  for (std::size_t c = 0; c < file.constraints.size(); ++c) {
    for (unsigned m = 0; m < 3; ++m) {
      const auto lc = r1cs->lc(c, static_cast<Matrix>(m));
      const Lc& want = file.constraints[c][m];
      ASSERT_EQ(lc.size(), want.size()) << c << "/" << m;
      for (std::size_t t = 0; t < lc.size(); ++t) {
        EXPECT_EQ(lc[t].wire, want[t].wire);
        // Compares plain integers, so the coefficient prime − 1 in constraint 1 has to come back
        // unreduced and unchanged.
        EXPECT_EQ(lc[t].coeff.to_limbs(), want[t].coeff);
      }
    }
  }
}

TEST(SetupR1cs, SectionOrderAndUnknownSectionsDoNotMatter) {
  R1csFile reordered;
  reordered.order = {3, 1, 2};
  // Id 9 is one the reader has no use for; bytes() appends it after the ordered sections and
  // counts it in the file header.
  reordered.extra_sections = {{9, Bytes{1, 2, 3}}};
  const auto a = parse_r1cs(R1csFile{}.bytes());
  const auto b = parse_r1cs(reordered.bytes());
  ASSERT_TRUE(a && b) << parse_error(reordered.bytes());
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(a->term_count(), b->term_count());
}

TEST(SetupR1cs, DigestCoversHeaderAndConstraintsOnly) {
  R1csFile relabelled;
  // Still six labels below 8, so the file stays valid and only the map differs from the default.
  relabelled.map = {0, 1, 2, 3, 4, 6};
  R1csFile changed;
  // Turns 3·w3 into 4·w3 in B of the last constraint, which must be enough to change the digest.
  changed.constraints[2][1][1].coeff = {4, 0, 0, 0};
  const auto base = parse_r1cs(R1csFile{}.bytes());
  const auto same = parse_r1cs(relabelled.bytes());
  const auto other = parse_r1cs(changed.bytes());
  ASSERT_TRUE(base && same && other);
  EXPECT_EQ(base->digest, same->digest);
  EXPECT_NE(base->digest, other->digest);
}

TEST(SetupR1cs, AcceptsACircuitWithoutConstraintsOrPublicSignals) {
  R1csFile file;
  file.outputs = 0;
  file.public_inputs = 0;
  // The constraints section is still written, with a length of 0; leaving it out is a separate
  // fault, tested below.
  file.constraints.clear();
  const auto r1cs = parse_r1cs(file.bytes());
  ASSERT_TRUE(r1cs) << r1cs.error().message();
  EXPECT_EQ(r1cs->n_constraints, 0u);
  EXPECT_EQ(r1cs->n_public(), 0u);
}

TEST(SetupR1cs, EveryTruncationIsRefused) {
  const Bytes full = R1csFile{}.bytes();
  // Stops one byte short of the full file. Even a cut that falls exactly between two sections must
  // fail, because the file header still announces three.
  for (std::size_t len = 0; len < full.size(); ++len) {
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(parse_r1cs(cut)) << "accepted the first " << len << " of " << full.size()
                                  << " bytes";
  }
}

// One damaged file and the text its refusal must contain. `make` builds the bytes only when the
// case runs.
struct Fault {
  std::string name;
  std::function<Bytes()> make;
  std::string message;  // a part of the error message
};

// Applies the change before serializing, so section lengths and the section count follow it and
// the intended fault stands alone. Faults in those lengths and counts themselves are made by
// patching finished bytes instead.
Bytes with(const std::function<void(R1csFile&)>& change) {
  R1csFile f;
  change(f);
  return f.bytes();
}

// Byte offset of section `id`'s body in a default file (sections 2, 1, 3).
std::size_t body_offset(std::uint32_t id) {
  const R1csFile f;
  // Skips the magic, the version and the section count, four bytes each.
  std::size_t pos = 12;
  for (std::uint32_t s : f.order) {
    const std::size_t len = s == 1   ? f.header_body().size()
                            : s == 2 ? f.constraints_body().size()
                                     : f.map_body().size();
    // Steps over the section's own id (4 bytes) and length (8 bytes). For the header, the
    // constraints before it take 9 counts of 4 bytes and 11 terms of 36, 432 in all, so its body
    // starts at 12 + 12 + 432 + 12 = 468.
    if (s == id) return pos + 12;
    pos += 12 + len;
  }
  return 0;
}

TEST(SetupR1cs, RefusesInconsistentFilesNamingTheFault) {
  const Limbs r = FrParams::kModulus;
  const std::vector<Fault> faults = {
      {"empty file", [] { return Bytes{}; }, "too short"},
      {"wrong magic",
       [] {
         Bytes b = R1csFile{}.bytes();
         b[0] = 'z';
         return b;
       },
       "magic"},
      {"version 2",
       [] {
         Bytes b = R1csFile{}.bytes();
         // Byte 4 is the low byte of the version, and byte 8, patched below, that of the section
         // count.
         b[4] = 2;
         return b;
       },
       "version 2"},
      {"section count too high",
       [] {
         Bytes b = R1csFile{}.bytes();
         b[8] = 4;
         return b;
       },
       "truncated in the header of section 4"},
      {"section count too low",
       [] {
         Bytes b = R1csFile{}.bytes();
         b[8] = 2;
         return b;
       },
       "after the last of the 2 sections"},
      {"section length past the end",
       [] {
         Bytes b = R1csFile{}.bytes();
         b[16] = 0xff;  // length of the first section
         return b;
       },
       "runs past the end of the file"},
      {"duplicate section", [] { return with([](R1csFile& f) {
                                   // The count becomes 4 along with the order, so the repeated id
                                   // is the only thing wrong.
                                   f.order = {2, 1, 3, 1};
                                 }); },
       "section 1 appears more than once"},
      {"missing header", [] { return with([](R1csFile& f) {
                                f.order = {2, 3};
                              }); },
       "missing header section"},
      {"missing constraints", [] { return with([](R1csFile& f) {
                                     f.order = {1, 3};
                                   }); },
       "missing constraints section"},
      {"missing label map", [] { return with([](R1csFile& f) {
                                   f.order = {2, 1};
                                 }); },
       "missing wire-to-label map"},
      {"custom gates",
       [] { return with([](R1csFile& f) {
              // Unlike id 9 above, id 4 may not be skipped: the reader has to refuse it by name.
              f.extra_sections = {{4, Bytes(4, 0)}};
            }); },
       "custom gates"},
      {"field size 48", [] { return with([](R1csFile& f) { f.n8 = 48; }); },
       "field element size is 48 bytes"},
      {"other prime",
       [r] { return with([r](R1csFile& f) {
               f.prime = {r[0] + 2, r[1], r[2], r[3]};
             }); },
       "not the BN254 scalar field"},
      {"header with an extra byte",
       [] {
         Bytes b = R1csFile{}.bytes();
         // Grow the header section by one byte: its length field and body.
         const std::size_t at = body_offset(1);
         // The length field starts 8 bytes before the body; its low byte goes from 64 to 65
         // without a carry.
         b[at - 8] += 1;
         // Offset 64 is just past the last header field, so the fields keep their places and the
         // next section moves up by one byte.
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + 64), 0);
         return b;
       },
       "header section has 65 bytes, expected 64"},
      {"too few wires", [] { return with([](R1csFile& f) { f.wires = 4; }); },
       "4 wires cannot hold"},
      {"wire out of range",
       [] { return with([](R1csFile& f) { f.constraints[1][1][0].wire = 6; }); },
       "constraint 1, B term 0: wire 6 out of range (6 wires)"},
      {"coefficient equal to the prime",
       [r] { return with([r](R1csFile& f) { f.constraints[2][2][0].coeff = r; }); },
       "constraint 2, C term 0: coefficient is not below the prime"},
      {"more constraints announced than present",
       [] {
         Bytes b = R1csFile{}.bytes();
         // The count follows n8 (4), the prime (32), four wire counts (16) and the label count
         // (8), at offset 60. Constraints are numbered from 0, so the absent fourth is constraint
         // 3 in the message.
         b[body_offset(1) + 4 + 32 + 16 + 8] = 4;  // constraint count
         return b;
       },
       "constraints section ends inside constraint 3"},
      {"term count past the section",
       [] {
         Bytes b = R1csFile{}.bytes();
         b[body_offset(2)] = 200;  // terms of constraint 0, A
         return b;
       },
       "constraint 0 (A has 200 terms"},
      {"constraint count beyond the section size",
       [] {
         Bytes b = R1csFile{}.bytes();
         // Sets the top byte of the count and leaves the low byte at 3: 0x40000003 is 1073741827.
         // The reader has to reject such a count by the section's size.
         b[body_offset(1) + 4 + 32 + 16 + 8 + 3] = 0x40;  // about 10^9 constraints
         return b;
       },
       "too short for 1073741827 constraints"},
      {"fewer constraints announced than present",
       [] {
         Bytes b = R1csFile{}.bytes();
         // Constraints 0 and 1 are then the announced ones, and the bytes of the third are left
         // over.
         b[body_offset(1) + 4 + 32 + 16 + 8] = 2;
         return b;
       },
       "bytes after constraint 1"},
      {"label map one entry short", [] { return with([](R1csFile& f) { f.map.pop_back(); }); },
       "wire-to-label map has 40 bytes, expected 48"},
      {"label out of range", [] { return with([](R1csFile& f) { f.map[5] = 8; }); },
       "wire 5 maps to label 8, but there are only 8 labels"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string message = parse_error(fault.make());
    // Looks for a part of the message, so wording around it may change without breaking the case.
    EXPECT_NE(message.find(fault.message), std::string::npos) << message;
  }
}

}  // namespace
