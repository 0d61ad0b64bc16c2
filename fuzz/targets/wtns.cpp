// Fuzz target: the prover's witness file (.wtns), read through its memory
// mapping.
//
// Properties: a witness that opens has at least one value, the first equal to
// 1, exactly 32 bytes per value, and every value below r (checked here again
// from the raw bytes); value(i) reads back the stored bytes.

#include <cstdint>
#include <cstring>

#include "ostrel/formats/wtns.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::bn254;
  static ostrel::fuzz::ScratchFile file("witness.wtns");
  const auto witness =
      ostrel::formats::WtnsFile::open(file.write(ostrel::fuzz::as_text(data, size)));
  if (!witness) {
    FUZZ_CHECK(!witness.error().message().empty(), "error without a message");
    return 0;
  }
  ostrel::fuzz::note_accepted();
  FUZZ_CHECK(witness->size() >= 1, "an empty witness opened");
  FUZZ_CHECK(witness->values().size() == std::size_t{witness->size()} * 32, "value bytes");
  FUZZ_CHECK(witness->value(0) == Fr::one(), "first value is not 1");
  for (std::uint32_t i = 0; i < witness->size(); ++i) {
    Limbs raw;
    std::memcpy(raw.data(), witness->values().data() + 32 * std::size_t{i}, 32);
    FUZZ_CHECK(detail::limbs_less(raw, FrParams::kModulus), "a value not below r");
    FUZZ_CHECK(witness->value(i).to_limbs() == raw, "value(i) differs from the stored bytes");
  }
  return 0;
}
