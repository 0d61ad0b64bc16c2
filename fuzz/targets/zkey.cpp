// Fuzz target: the prover's proving-key file (.zkey), read through its memory
// mapping, then used for a proof with a witness of the key's size.
//
// Properties: a key that opens has a consistent header (nPublic < nVars, a
// power-of-two domain), sections of exactly the sizes its header implies and
// coefficient records inside their bounds, each checked here again from the
// raw bytes; proving with it never crashes, whatever its bulk points, and
// returns the witness's public values as public signals.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/formats/wtns.hpp"
#include "ostrel/formats/zkey.hpp"
#include "ostrel/prover/prover.hpp"
#include "support.hpp"

namespace {

using namespace ostrel::prover;
using namespace ostrel::formats;

constexpr std::size_t kG1Size = 64, kG2Size = 128;

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// A witness file of `count` values: 1, 2, 3, ...
std::string witness_bytes(std::uint32_t count) {
  std::vector<ostrel::bn254::Fr> values;
  values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(ostrel::bn254::Fr::from_u64(i + 1));
  const auto bytes = encode_wtns(values);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::fuzz::ScratchFile key_file("key.zkey");
  static ostrel::fuzz::ScratchFile witness_file("witness.wtns");
  const auto key = ZkeyFile::open(key_file.write(ostrel::fuzz::as_text(data, size)));
  if (!key) {
    FUZZ_CHECK(!key.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  const ZkeyHeader& h = key->header();
  FUZZ_CHECK(h.n_vars > 0 && h.n_public < h.n_vars, "inconsistent nVars / nPublic");
  FUZZ_CHECK(h.domain_size == (std::uint32_t{1} << h.log_domain), "domain is not 2^log");
  const std::uint64_t n = h.n_vars;
  FUZZ_CHECK(key->section(ZkeySection::kIc).size() == (h.n_public + 1ull) * kG1Size, "IC");
  FUZZ_CHECK(key->section(ZkeySection::kA).size() == n * kG1Size, "A");
  FUZZ_CHECK(key->section(ZkeySection::kB1).size() == n * kG1Size, "B1");
  FUZZ_CHECK(key->section(ZkeySection::kB2).size() == n * kG2Size, "B2");
  FUZZ_CHECK(key->section(ZkeySection::kC).size() == (n - h.n_public - 1) * kG1Size, "C");
  FUZZ_CHECK(key->section(ZkeySection::kH).size() == std::uint64_t{h.domain_size} * kG1Size, "H");
  const auto records = key->coefficients();
  FUZZ_CHECK(records.size() == std::uint64_t{key->coefficient_count()} * kCoefficientSize,
             "coefficient section size");
  bool sorted = true;
  for (std::uint32_t i = 0, previous = 0; i < key->coefficient_count(); ++i) {
    const std::size_t at = std::size_t{i} * kCoefficientSize;
    FUZZ_CHECK(u32_at(records, at) <= 1, "coefficient matrix");
    const std::uint32_t constraint = u32_at(records, at + 4);
    FUZZ_CHECK(constraint < h.domain_size, "coefficient constraint");
    FUZZ_CHECK(u32_at(records, at + 8) < h.n_vars, "coefficient signal");
    if (constraint < previous) sorted = false;
    previous = constraint;
  }
  FUZZ_CHECK(sorted == key->coefficients_sorted(), "coefficients_sorted");

  const auto witness = WtnsFile::open(witness_file.write(witness_bytes(h.n_vars)));
  FUZZ_CHECK(witness.has_value(), "the witness made here does not open");
  ProveOptions options;
  options.threads = 1;
  options.fixed_blinding = {ostrel::bn254::Fr::one(), ostrel::bn254::Fr::one()};
  const auto proof = prove(*key, *witness, options);
  FUZZ_CHECK(proof.has_value(), "proving failed: " + (proof ? "" : proof.error().message()));
  FUZZ_CHECK(proof->public_signals.size() == h.n_public, "public signal count");
  for (std::uint32_t i = 0; i < h.n_public; ++i) {
    FUZZ_CHECK(proof->public_signals[i] == witness->value(i + 1), "public signal value");
  }
  return 0;
}
