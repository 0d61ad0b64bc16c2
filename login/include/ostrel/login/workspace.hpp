#pragma once
// Where the proving toolchain finds and puts things: the compiled-artifact
// tree shared by all jobs and the directories of one circuit run. Every file
// and directory name of both is defined here and nowhere else.

#include <filesystem>
#include <optional>
#include <string_view>

#include "ostrel/core/error.hpp"

namespace ostrel::login {

// The artifact tree: {root}/setup, proving, verifying and circuits.
inline constexpr std::string_view kSetupDirName = "setup";
inline constexpr std::string_view kProvingDirName = "proving";
inline constexpr std::string_view kVerifyingDirName = "verifying";
inline constexpr std::string_view kCircuitsDirName = "circuits";
// The compiled main circuit: circuits/main, compiled from templates/main.circom.
inline constexpr std::string_view kMainCircuitDirName = "main";
inline constexpr std::string_view kMainCircomFile = "main.circom";
inline constexpr std::string_view kR1csFile = "main.r1cs";
// A compilation in progress: circuits/main.compiling-<random>.
inline constexpr std::string_view kMainStagingPrefix = "main.compiling-";
// The WebAssembly witness generator: circuits/main/main_js/{main.wasm, generate_witness.js}.
inline constexpr std::string_view kWasmDirName = "main_js";
inline constexpr std::string_view kWasmFile = "main.wasm";
inline constexpr std::string_view kWitnessScriptFile = "generate_witness.js";
// The native witness generator: circuits/main/main_cpp/main with its constants in main.dat.
inline constexpr std::string_view kNativeDirName = "main_cpp";
inline constexpr std::string_view kNativeProgramFile = "main";
inline constexpr std::string_view kNativeDataFile = "main.dat";
// The keys: proving/main_0001.zkey and verifying/verification_key.json.
inline constexpr std::string_view kProvingKeyFile = "main_0001.zkey";
inline constexpr std::string_view kVerificationKeyFile = "verification_key.json";

// A circuit run: {root}/inputs/{input.json, metadata.json} and
// {root}/outputs/witness.wtns; the prover writes proof.json and public.json
// into its output directory (outputs/proofs for a job of the service).
inline constexpr std::string_view kInputsDirName = "inputs";
inline constexpr std::string_view kOutputsDirName = "outputs";
inline constexpr std::string_view kProofsDirName = "proofs";
inline constexpr std::string_view kInputFile = "input.json";
inline constexpr std::string_view kMetadataFile = "metadata.json";
inline constexpr std::string_view kWitnessFile = "witness.wtns";
inline constexpr std::string_view kProofFile = "proof.json";
inline constexpr std::string_view kPublicFile = "public.json";
// The service's job directories: {workspace root}/jobs/<job id>.
inline constexpr std::string_view kJobsDirName = "jobs";

// {workspace_root}/jobs, as given (not made absolute).
[[nodiscard]] std::filesystem::path jobs_dir(const std::filesystem::path& workspace_root);

// The compiled-circuit artifact tree. Paths are absolute unless the current
// directory could not be read when it was built. A plain value.
struct ArtifactsLayout {
  std::filesystem::path root;
  std::filesystem::path setup_dir;      // root/setup
  std::filesystem::path proving_dir;    // root/proving
  std::filesystem::path verifying_dir;  // root/verifying
  std::filesystem::path circuits_dir;   // root/circuits

  // The layout below `artifacts_root` (made absolute against the current
  // directory). Touches nothing on disk.
  [[nodiscard]] static ArtifactsLayout create(const std::filesystem::path& artifacts_root);
  // The layout below `artifacts_root` exactly as given (for showing the
  // configured places). Touches nothing on disk.
  [[nodiscard]] static ArtifactsLayout at(const std::filesystem::path& artifacts_root);
  // Creates root, setup, proving, verifying and circuits in this order where
  // nothing exists yet, each (and any missing parent) 0755 whatever the umask.
  // Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Status ensure() const;
  // The places below, computed (nothing is created or checked):
  // circuits/main, where the compiled main circuit lives.
  [[nodiscard]] std::filesystem::path circuit_main_dir() const;
  // circuits/main/main.r1cs.
  [[nodiscard]] std::filesystem::path r1cs_file() const;
  // circuits/main/main_js, main_js/main.wasm and main_js/generate_witness.js.
  [[nodiscard]] std::filesystem::path wasm_dir() const;
  [[nodiscard]] std::filesystem::path wasm_file() const;
  [[nodiscard]] std::filesystem::path witness_script() const;
  // circuits/main/main_cpp/main and main_cpp/main.dat.
  [[nodiscard]] std::filesystem::path native_program() const;
  [[nodiscard]] std::filesystem::path native_data() const;
  // proving/main_0001.zkey.
  [[nodiscard]] std::filesystem::path proving_key() const;
  // verifying/verification_key.json.
  [[nodiscard]] std::filesystem::path verification_key() const;

  // The verification key a run uses: `explicit_key` when given, else
  // verification_key(); nullopt when that file does not exist (the caller
  // names the missing file: `explicit_key` or verification_key()). Reads file
  // metadata only; safe from any thread.
  [[nodiscard]] std::optional<std::filesystem::path> find_verification_key(
      const std::optional<std::filesystem::path>& explicit_key = std::nullopt) const;
};

// The directories of one circuit run.
struct CircuitWorkspace {
  std::filesystem::path root;
  std::filesystem::path templates;  // circuit sources; never created or checked
  std::filesystem::path inputs;     // root/inputs
  std::filesystem::path outputs;    // root/outputs

  // Both paths are made absolute against the current directory. Touches nothing on disk.
  [[nodiscard]] static CircuitWorkspace with_templates(const std::filesystem::path& root,
                                                       const std::filesystem::path& templates);
  // Creates root, inputs and outputs in this order where nothing exists yet.
  // Error: "failed to create directory: {path}".
  [[nodiscard]] ostrel::Status ensure() const;
  // inputs/input.json, inputs/metadata.json and outputs/witness.wtns (computed).
  [[nodiscard]] std::filesystem::path input_file() const { return inputs / kInputFile; }
  [[nodiscard]] std::filesystem::path metadata_file() const { return inputs / kMetadataFile; }
  [[nodiscard]] std::filesystem::path witness_file() const { return outputs / kWitnessFile; }
};

}  // namespace ostrel::login
