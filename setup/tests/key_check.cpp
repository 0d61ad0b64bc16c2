#include "key_check.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <fstream>
#include <iterator>

#include "ostrel/formats/json.hpp"
#include "ostrel/verifier/verifier.hpp"

namespace ostrel_setup::testing {

namespace {

namespace json = boost::json;
using ostrel::testing::ProcessOutput;
using ostrel::testing::run_process;

constexpr auto kLimit = std::chrono::seconds(300);

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  return u32_at(b, at) | std::uint64_t{u32_at(b, at + 4)} << 32;
}

// Our verifier's verdict on the three JSON files; "error: …" when one is refused.
std::string our_verdict(const fs::path& vk, const fs::path& public_json, const fs::path& proof) {
  const auto key = ostrel_formats::load_verification_key(vk);
  if (!key) return "error: " + key.error().message();
  const auto public_text = ostrel_formats::read_json_trimmed(public_json);
  if (!public_text) return "error: " + public_text.error().message();
  const auto inputs = ostrel_formats::public_inputs_from_json_str(*public_text);
  if (!inputs) return "error: " + inputs.error().message();
  const auto proof_text = ostrel_formats::read_json_trimmed(proof);
  if (!proof_text) return "error: " + proof_text.error().message();
  const auto parsed = ostrel_formats::proof_from_json_str(*proof_text);
  if (!parsed) return "error: " + parsed.error().message();
  const auto valid = ostrel_verifier::verify(*key, *inputs, *parsed);
  if (!valid) return "error: " + valid.error().message();
  return *valid ? "valid" : "invalid";
}

}  // namespace

std::string describe(const ProcessOutput& out) {
  return "exit " + std::to_string(out.exit_code) + ", signal " + std::to_string(out.signal) +
         "\nstdout:\n" + out.out + "\nstderr:\n" + out.err;
}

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

void write_corrupted_witness(const fs::path& witness, std::uint32_t wire, const fs::path& out) {
  Bytes b = read_bytes(witness);
  ASSERT_GE(b.size(), 12u);
  const std::uint32_t sections = u32_at(b, 8);
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::uint32_t id = u32_at(b, pos);
    const std::uint64_t len = u64_at(b, pos + 4);
    pos += 12;
    if (id == 2) {
      const std::size_t at = pos + 32 * std::size_t{wire};
      ASSERT_LE(at + 32, pos + len);
      // value + 1 (the values are below r, so this never reaches 2^256).
      for (std::size_t k = at; k < at + 32; ++k) {
        if (++b[k] != 0) break;
      }
      std::ofstream(out, std::ios::binary)
          .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
      return;
    }
    pos += len;
  }
  FAIL() << "no witness values in " << witness;
}

ZkeyHeader read_zkey_header(const fs::path& zkey) {
  ZkeyHeader h;
  const Bytes b = read_bytes(zkey);
  if (b.size() < 12) return h;
  const std::uint32_t sections = u32_at(b, 8);
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < sections && pos + 12 <= b.size(); ++i) {
    const std::uint32_t id = u32_at(b, pos);
    const std::uint64_t len = u64_at(b, pos + 4);
    pos += 12;
    h.section_ids.push_back(id);
    if (id == 2 && len >= 84) {
      h.n_vars = u32_at(b, pos + 72);
      h.n_public = u32_at(b, pos + 76);
      h.domain_size = u32_at(b, pos + 80);
    }
    if (id == 10) {
      // Names are parameter 1 of each record: scan for its printable bytes.
      h.contribution_names.assign(b.begin() + static_cast<std::ptrdiff_t>(pos),
                                  b.begin() + static_cast<std::ptrdiff_t>(pos + len));
    }
    pos += len;
  }
  return h;
}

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
  const json::value ours = json::parse(ostrel::testing::read_file(vk));
  const json::value theirs = json::parse(ostrel::testing::read_file(exported));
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
  ASSERT_EQ(out.exit_code, 0) << describe(out);
  // snarkjs's own rejection: exit 1 with its message. It exits 1 on a crash
  // too (an unreadable file, say), so the message decides.
  out = snarkjs({"groth16", "verify", vk.string(), bad_public.string(), bad_proof.string()});
  EXPECT_EQ(out.exit_code, 1) << describe(out);
  EXPECT_NE(out.out.find("Invalid proof"), std::string::npos) << describe(out);
  EXPECT_EQ(our_verdict(vk, bad_public, bad_proof), "invalid");

  // The valid proof with one public signal changed.
  json::value signals = json::parse(ostrel::testing::read_file(public_json));
  auto& array = signals.as_array();
  if (!array.empty()) {
    array[0] = array[0].as_string() == "0" ? "1" : "0";
    const fs::path changed = dir / "changed_public.json";
    std::ofstream(changed) << json::serialize(signals);
    EXPECT_EQ(our_verdict(vk, changed, proof), "invalid");
  }
}

}  // namespace ostrel_setup::testing
