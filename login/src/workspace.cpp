/*
 * Maps an artifacts root and a workspace root to the fixed paths below them, and creates the
 * directories on request. The path accessors only join names, so a returned path says nothing
 * about what exists. The two ensure methods and find_verification_key are the parts that look at
 * or change the disk, so run ensure before writing into a new tree.
 */
#include "ostrel/login/workspace.hpp"

#include "ostrel/core/fs.hpp"

namespace ostrel::login {

std::filesystem::path jobs_dir(const std::filesystem::path& workspace_root) {
  return workspace_root / kJobsDirName;
}

// Keeps the root as given: a relative root yields relative paths.
ArtifactsLayout ArtifactsLayout::at(const std::filesystem::path& artifacts_root) {
  ArtifactsLayout layout;
  layout.root = artifacts_root;
  layout.setup_dir = layout.root / kSetupDirName;
  layout.proving_dir = layout.root / kProvingDirName;
  layout.verifying_dir = layout.root / kVerifyingDirName;
  layout.circuits_dir = layout.root / kCircuitsDirName;
  return layout;
}

// Makes no directory, which is left to ensure(). The root is made absolute before the others are
// derived, so they all follow from it.
ArtifactsLayout ArtifactsLayout::create(const std::filesystem::path& artifacts_root) {
  return at(ostrel::core::make_absolute(artifacts_root));
}

std::filesystem::path ArtifactsLayout::circuit_main_dir() const {
  return circuits_dir / kMainCircuitDirName;
}

std::filesystem::path ArtifactsLayout::r1cs_file() const {
  return circuit_main_dir() / kR1csFile;
}

std::filesystem::path ArtifactsLayout::wasm_dir() const {
  return circuit_main_dir() / kWasmDirName;
}

std::filesystem::path ArtifactsLayout::wasm_file() const {
  return wasm_dir() / kWasmFile;
}

std::filesystem::path ArtifactsLayout::witness_script() const {
  return wasm_dir() / kWitnessScriptFile;
}

std::filesystem::path ArtifactsLayout::native_program() const {
  return circuit_main_dir() / kNativeDirName / kNativeProgramFile;
}

std::filesystem::path ArtifactsLayout::native_data() const {
  return circuit_main_dir() / kNativeDirName / kNativeDataFile;
}

std::filesystem::path ArtifactsLayout::proving_key() const {
  return proving_dir / kProvingKeyFile;
}

std::filesystem::path ArtifactsLayout::verification_key() const {
  return verifying_dir / kVerificationKeyFile;
}

// An explicit key replaces the default outright. If it does not exist the result is nullopt, with
// no fallback to verification_key().
std::optional<std::filesystem::path> ArtifactsLayout::find_verification_key(
    const std::optional<std::filesystem::path>& explicit_key) const {
  std::filesystem::path candidate = explicit_key ? *explicit_key : verification_key();
  if (!ostrel::core::exists(candidate)) return std::nullopt;
  return candidate;
}

ostrel::Status ArtifactsLayout::ensure() const {
  // Readable by all, writable by the owner only, whatever the umask: the
  // service runs what it finds here.
  const auto mode = [](const std::filesystem::path&) {
    return 0755u;
  };
  // The root comes first, so trouble there is reported under its own name. The loop stops at the
  // first failure and leaves the directories already made.
  for (const auto* dir : {&root, &setup_dir, &proving_dir, &verifying_dir, &circuits_dir}) {
    if (auto made = ostrel::core::create_dirs(*dir, mode); !made) {
      return ostrel::fail("failed to create directory: " + dir->string(),
                          ostrel::os_error(made.error()));
    }
  }
  return {};
}

CircuitWorkspace CircuitWorkspace::with_templates(const std::filesystem::path& root,
                                                  const std::filesystem::path& templates) {
  CircuitWorkspace ws;
  ws.root = ostrel::core::make_absolute(root);
  ws.templates = ostrel::core::make_absolute(templates);
  ws.inputs = ws.root / kInputsDirName;
  ws.outputs = ws.root / kOutputsDirName;
  return ws;
}

// Creates the root, inputs and outputs but not templates, which has its own path and must be
// supplied separately.
ostrel::Status CircuitWorkspace::ensure() const {
  for (const auto* dir : {&root, &inputs, &outputs}) {
    OSTREL_RETURN_IF_ERROR(ostrel::core::ensure_dir(*dir));
  }
  return {};
}

}  // namespace ostrel::login
