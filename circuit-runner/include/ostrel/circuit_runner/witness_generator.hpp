#pragma once
// The choice of witness generator, apart from the steps that run them so that
// configuration code can name it cheaply.

#include <optional>
#include <string_view>

namespace ostrel::runner {

// Which program computes witnesses.
enum class WitnessGenerator {
  kAutomatic,  // the native program when the compiled circuit has a usable one, else wasm
  kWasm,       // `node main_js/generate_witness.js main_js/main.wasm` (generate_witness)
  kNative,     // circom's C++ generator built by build-witness (generate_witness_native)
};

// "auto", "wasm" or "native".
[[nodiscard]] std::string_view witness_generator_name(WitnessGenerator generator) noexcept;

// The generator named exactly "auto", "wasm" or "native"; nullopt otherwise.
[[nodiscard]] std::optional<WitnessGenerator> parse_witness_generator(
    std::string_view name) noexcept;

}  // namespace ostrel::runner
