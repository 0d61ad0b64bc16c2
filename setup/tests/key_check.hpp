#pragma once
// Shared steps of the end-to-end key tests: run ostrel-setup, prove with
// snarkjs, verify with snarkjs and with ostrel::verifier, compare the
// verification key with snarkjs's export, and prove a broken witness.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/testing/process.hpp"

namespace ostrel::setup::testkit {

namespace fs = std::filesystem;

// "exit …, signal …" and both output streams, for failure messages.
std::string describe(const ostrel::testkit::ProcessOutput& out);

// node <repo>/node_modules/snarkjs/cli.js <args…>
ostrel::testkit::ProcessOutput snarkjs(const std::vector<std::string>& args);

// The ostrel-setup program.
ostrel::testkit::ProcessOutput run_setup(const std::vector<std::string>& args);

// node <js_dir>/generate_witness.js <js_dir>/<name>.wasm input witness
ostrel::testkit::ProcessOutput generate_witness(const fs::path& js_dir, const std::string& name,
                                                const fs::path& input, const fs::path& witness);

// A copy of `witness` (a .wtns file) with wire `wire` increased by one.
void write_corrupted_witness(const fs::path& witness, std::uint32_t wire, const fs::path& out);

// The header counts of a .zkey (section 2).
struct ZkeyHeader {
  std::uint32_t n_vars = 0;
  std::uint32_t n_public = 0;
  std::uint32_t domain_size = 0;
  std::vector<std::uint32_t> section_ids;  // in file order
  std::string contribution_names;          // every recorded name, concatenated
};
ZkeyHeader read_zkey_header(const fs::path& zkey);

// The whole check of a key made by ostrel-setup for a circuit with a valid
// witness: snarkjs proves; snarkjs and ostrel_verifier accept the proof with
// our verification key; snarkjs's export of the key's verification key equals
// ours as JSON; a proof from `witness` with wire `broken_wire` changed is
// rejected by both; when there are public signals, changing one makes our
// verifier reject the valid proof. Uses gtest assertions; `dir` holds the
// intermediate files.
void check_key(const fs::path& zkey, const fs::path& vk, const fs::path& witness,
               std::uint32_t broken_wire, const fs::path& dir);

}  // namespace ostrel::setup::testkit
