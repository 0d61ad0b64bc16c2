/*
 * Judges a proving key and its verification key by running them: snarkjs proves and verifies a
 * real witness, our verifier checks the same files, and the verification key is compared with the
 * one snarkjs exports. The same key must then lead to refusal for a corrupted witness and for a
 * changed public signal. The process wrappers return the output unjudged, leaving exit codes to
 * the caller. Steps hand their results on as files in the caller's directory, so a failed prove or
 * export ends the check at once.
 */
#include "key_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <iterator>

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"
#include "zkey_bytes.hpp"

namespace ostrel::setup::testkit {

namespace {

namespace json = boost::json;
using ostrel::testkit::ProcessOutput;
using ostrel::testkit::run_process;

// Given to each process separately: the five snarkjs runs of check_key do not share it.
constexpr auto kLimit = std::chrono::seconds(300);

// Our verifier's verdict on the three JSON files; "error: …" when one is refused.
std::string our_verdict(const fs::path& vk, const fs::path& public_json, const fs::path& proof) {
  // Each refused input returns its own error text, which keeps it apart from "invalid". A file
  // that fails to parse therefore cannot pass for a rejected proof in check_key.
  const auto key = ostrel::formats::load_verification_key(vk);
  if (!key) return "error: " + key.error().message();
  const auto public_text = ostrel::formats::read_json_trimmed(public_json);
  if (!public_text) return "error: " + public_text.error().message();
  const auto inputs = ostrel::formats::public_inputs_from_json_str(*public_text);
  if (!inputs) return "error: " + inputs.error().message();
  const auto proof_text = ostrel::formats::read_json_trimmed(proof);
  if (!proof_text) return "error: " + proof_text.error().message();
  const auto parsed = ostrel::formats::proof_from_json_str(*proof_text);
  if (!parsed) return "error: " + parsed.error().message();
  const auto valid = ostrel::verifier::verify(*key, *inputs, *parsed);
  if (!valid) return "error: " + valid.error().message();
  return *valid ? "valid" : "invalid";
}

}  // namespace

std::string describe(const ProcessOutput& out) {
  return "exit " + std::to_string(out.exit_code) + ", signal " + std::to_string(out.signal) +
         "\nstdout:\n" + out.out + "\nstderr:\n" + out.err;
}

// Uses the snarkjs under the source tree's node_modules, not one installed elsewhere on the
// machine.
ProcessOutput snarkjs(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"node",
                                   std::string(OSTREL_SOURCE_DIR) + "/node_modules/snarkjs/cli.js"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, kLimit);
}

ProcessOutput run_setup(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {OSTREL_SETUP_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {}, kLimit);
}

ProcessOutput generate_witness(const fs::path& js_dir, const std::string& name,
                               const fs::path& input, const fs::path& witness) {
  return run_process({"node", (js_dir / "generate_witness.js").string(),
                      (js_dir / (name + ".wasm")).string(), input.string(), witness.string()},
                     {}, kLimit);
}

// Copies the witness with one wire's value raised by 1. It returns void because ASSERT_LE and FAIL
// need that, and a failure leaves this function only.
void write_corrupted_witness(const fs::path& witness, std::uint32_t wire, const fs::path& out) {
  Bytes b = read_bytes(witness.string());
  for (const ostrel::formats::Section& s : sections_of(b)) {
    if (s.id != 2) continue;
    // Values are 32 bytes each, so wire 2 starts 64 bytes into the section. The offset counts from
    // the start of the file, while the bound below is checked against the section's body.
    const std::size_t at = s.offset + 32 * std::size_t{wire};
    ASSERT_LE(32 * std::size_t{wire} + 32, s.body.size());
    // value + 1 (the values are below r, so this never reaches 2^256).
    for (std::size_t k = at; k < at + 32; ++k) {
      // The lowest byte comes first, and the carry moves on only when a byte wraps to 0: 255,
      // stored as ff 00, becomes 00 01, which is 256.
      if (++b[k] != 0) break;
    }
    // The temporary stream closes at the end of the statement, so the file is complete before
    // snarkjs opens it.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return;
  }
  FAIL() << "no witness values in " << witness;
}

ZkeyHeader read_zkey_header(const fs::path& zkey) {
  ZkeyHeader h;
  const Bytes b = read_bytes(zkey.string());
  for (const ostrel::formats::Section& s : sections_of(b)) {
    h.section_ids.push_back(s.id);
    // The three counts follow 72 bytes of sizes and moduli (4 + 32 + 4 + 32) and end at byte 84.
    // With a missing or shorter section the fields keep their initial values.
    if (s.id == 2 && s.body.size() >= 84) {
      h.n_vars = ostrel::formats::load_u32(s.body, 72);
      h.n_public = ostrel::formats::load_u32(s.body, 76);
      h.domain_size = ostrel::formats::load_u32(s.body, 80);
    }
    // Names are parameter 1 of each record: keep the whole body.
    if (s.id == 10) h.contribution_names.assign(s.body.begin(), s.body.end());
  }
  return h;
}

// The broken wire must be one that the constraints pin down. If its value plus 1 still satisfied
// the circuit, the proof would be valid and the expected rejections would fail. File names in dir
// are fixed, so a second call there overwrites the first one's files.
void check_key(const fs::path& zkey, const fs::path& vk, const fs::path& witness,
               std::uint32_t broken_wire, const fs::path& dir) {
  const fs::path proof = dir / "proof.json";
  const fs::path public_json = dir / "public.json";
  auto out = snarkjs(
      {"groth16", "prove", zkey.string(), witness.string(), proof.string(), public_json.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);

  out = snarkjs({"groth16", "verify", vk.string(), public_json.string(), proof.string()});
  EXPECT_EQ(out.exit_code, 0) << describe(out);
  EXPECT_NE(out.out.find("OK!"), std::string::npos) << describe(out);
  EXPECT_EQ(our_verdict(vk, public_json, proof), "valid");

  const fs::path exported = dir / "exported_vk.json";
  out = snarkjs({"zkey", "export", "verificationkey", zkey.string(), exported.string()});
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  const json::value ours = json::parse(ostrel::testkit::read_file(vk));
  const json::value theirs = json::parse(ostrel::testkit::read_file(exported));
  // Comparing parsed values ignores whitespace and the order of object keys, but not the order of
  // array elements.
  EXPECT_EQ(ours, theirs) << "ours:\n"
                          << json::serialize(ours) << "\nsnarkjs:\n"
                          << json::serialize(theirs);

  // A witness that breaks a constraint gives a proof nobody accepts.
  const fs::path bad_witness = dir / "broken.wtns";
  write_corrupted_witness(witness, broken_wire, bad_witness);
  const fs::path bad_proof = dir / "broken_proof.json";
  const fs::path bad_public = dir / "broken_public.json";
  out = snarkjs({"groth16", "prove", zkey.string(), bad_witness.string(), bad_proof.string(),
                 bad_public.string()});
  // Proving has to succeed even with the broken witness, since the rejection under test is the
  // verifier's.
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  // snarkjs's own rejection: exit 1 with its message. It exits 1 on a crash
  // too (an unreadable file, say), so the message decides.
  out = snarkjs({"groth16", "verify", vk.string(), bad_public.string(), bad_proof.string()});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_NE(out.out.find("Invalid proof"), std::string::npos) << describe(out);
  EXPECT_EQ(our_verdict(vk, bad_public, bad_proof), "invalid");

  // The valid proof with one public signal changed.
  json::value signals = json::parse(ostrel::testkit::read_file(public_json));
  auto& array = signals.as_array();
  if (!array.empty()) {
    // The signal is swapped for a different small number: "0" becomes "1" and anything else
    // becomes "0". It stays a well-formed input, so the verdict must be "invalid" and not an
    // error.
    array[0] = array[0].as_string() == "0" ? "1" : "0";
    const fs::path changed = dir / "changed_public.json";
    std::ofstream(changed) << json::serialize(signals);
    EXPECT_EQ(our_verdict(vk, changed, proof), "invalid");
  }
}

}  // namespace ostrel::setup::testkit
